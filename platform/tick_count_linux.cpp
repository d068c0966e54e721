/*
 * Reads the boot-time clock and drops fractions: 2 s plus 1,999,999 ns gives 2001.
 */
#include <time.h>

#include "platform/tick_count.h"

namespace lumo::platform {

uint64_t TickCountMs() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace lumo::platform
