#pragma once

#include <cstdint>

namespace lumo::platform {

// Milliseconds since the system started, counting suspend, like the tick count that the
// waits and throttles of the updaters are measured with.
uint64_t TickCountMs();

}  // namespace lumo::platform
