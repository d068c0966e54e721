#pragma once

#include <cstddef>
#include <cstdint>

// Each target defines this; libFuzzer drives it in `make fuzz`, and replay_main.cpp feeds it
// the stored corpus in `make test`.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A finding: abort, so that both libFuzzer and the replay test report it.
#define LUMO_FUZZ_CHECK(condition)          \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (false)
