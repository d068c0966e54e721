#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// One device as "adb devices -l" lists it.
struct AdbDevice {
    std::string serial;
    // adb's word for the device's state: "device", "unauthorized", "offline", "no permissions
    // (...); see [...]", "recovery"...
    std::string state;
    std::string usbPath;  // "usb:1-2", empty when adb gave none
};

// The devices of an "adb devices" / "adb devices -l" listing: the lines after "List of devices
// attached", in order. Lines of the daemon's start-up ("* daemon ..."), blank lines and CR line
// ends are passed over; a last line without its line end counts. The serial and the state are
// separated by a tab (short listing) or by blanks (long listing, where the state may itself
// hold blanks and ends before the first "key:value" word).
std::vector<AdbDevice> ParseAdbDevices(std::string_view listing);

}  // namespace lumo
