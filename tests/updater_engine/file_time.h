#pragma once

#include <time.h>

#include <chrono>

namespace lumo::test {

// Waits until the kernel's coarse clock, which stamps file changes, has moved on from now, so
// that a change made afterwards carries a time of its own (a tick is a few milliseconds).
inline void WaitForTheNextFileTimeTick() {
    timespec start{}, now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec &&
             std::chrono::steady_clock::now() < deadline);
}

}  // namespace lumo::test
