#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/tick_count.h"

namespace lumo::updater {

// The clock and the rests that the engine's throttles measure with. Production uses the
// system's; tests and benchmarks replace them to run fast and to see what was asked for.
struct Waits {
    std::function<void(std::chrono::milliseconds)> sleep;  // null: really sleep
    std::function<uint64_t()> tickMs;                      // null: the system tick count

    void Sleep(uint64_t ms) const {
        const std::chrono::milliseconds duration(ms);
        if (sleep) {
            sleep(duration);
        } else {
            std::this_thread::sleep_for(duration);
        }
    }
    uint64_t Now() const { return tickMs ? tickMs() : platform::TickCountMs(); }
};

}  // namespace lumo::updater
