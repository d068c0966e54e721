#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_link/adb_devices.h"

namespace lumo::ctl {

// Which headsets a command is for, as the user said it.
struct Selection {
    bool all = false;
    std::vector<std::string> devices;  // USB paths ("usb:1-2"), as given to --device
};

// One addressed headset: the address adb is given with -s, and adb's line for it when adb
// lists it (a --device that adb does not list stays, to be reported as missing).
struct Target {
    std::string address;
    std::optional<AdbDevice> device;
};

// The address adb knows the headset by: its USB path, else (no path given) its serial.
std::string AddressOf(const AdbDevice& device);

// Orders addresses as a person reads them: "usb:1-2" before "usb:1-10".
bool AddressBefore(const std::string& a, const std::string& b);

// The headsets among `listed` that `selection` addresses, in address order, each once. No
// selection means every headset when there is exactly one; several then make `ambiguous` true
// and give nothing.
std::vector<Target> SelectTargets(const std::vector<AdbDevice>& listed, const Selection& selection,
                                  bool& ambiguous);

// Runs `work(i)` for every i below `count` on at most `jobs` threads at once, and calls
// `done(i)` on the calling thread's behalf in index order, each as soon as it and every
// earlier one have finished, so output keeps its order while the work overlaps. `done` runs
// under one lock: never two at a time.
void RunInOrder(size_t count, int jobs, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& done);

}  // namespace lumo::ctl
