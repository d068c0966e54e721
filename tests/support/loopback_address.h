#pragma once

#include <functional>
#include <random>
#include <string>

namespace lumo::test {

// Tries random addresses of 127/8 (all of which reach this machine) until `take` succeeds on
// one, and returns it: `take` binds there (a simulated headset's Wi-Fi side, a listener), so
// tests that run side by side never meet on one address and port. Empty when none could be
// taken after many tries.
inline std::string OnFreeLoopbackAddress(const std::function<bool(const std::string&)>& take) {
    std::random_device random;
    std::uniform_int_distribution<int> part(0, 255);
    // Never 127.0.0.1, where the programs' own ports are.
    std::uniform_int_distribution<int> last(2, 254);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::string address = "127." + std::to_string(part(random)) + "." +
                                    std::to_string(part(random)) + "." +
                                    std::to_string(last(random));
        if (take(address)) return address;
    }
    return {};
}

}  // namespace lumo::test
