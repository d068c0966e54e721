#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "device_link/adb_bridge.h"
#include "device_link/adb_devices.h"
#include "device_link/device_channel.h"
#include "platform/tcp_port_owner.h"

namespace lumo {

// What stands between the user and a usable headset, checked in this order: the first that
// applies is the answer.
enum class HeadsetHealth {
    NoHeadset,       // nothing on USB
    AdbMissing,      // adb is not there or does not run
    NoPermission,    // this user may not open the headset's USB device (no udev rule)
    Unauthorized,    // USB debugging not yet allowed in the headset
    NotListed,       // on USB, but adb does not list it: USB debugging is off in the headset
    Offline,         // adb sees the headset but cannot talk to it (yet)
    ServerClash,     // another program runs an adb server of another version
    SeveralDevices,  // adb serves several headsets, and they cannot be told apart by a command
    PortTaken,       // the local port is held by another program
    ForwardFailed,   // adb refused the forward for another reason
    ServiceSilent,   // the headset's control service does not answer
    // Over Wi-Fi (the headset was switched to it and is not on USB):
    WifiUnreachable,  // "adb connect" does not reach the headset's address
    WifiOffline,      // adb lists the headset's address, but offline
    Ready,
};

const char* ToString(HeadsetHealth health);

// States the headset leaves by itself (a tap on "allow", a udev rule, a settling transport):
// worth checking again every little while.
bool ChangesBySelf(HeadsetHealth health);

// What was observed of the headset; absent parts were not looked at.
struct HeadsetObservations {
    bool onUsb = false;
    std::optional<AdbBridge::Result> devices;  // "adb devices -l"
    std::optional<AdbBridge::Result> forward;  // "adb forward ..."
    std::optional<platform::TcpPortOwner> portOwner;
    std::optional<bool> serviceAnswered;  // one request on the forwarded port
};

struct Diagnosis {
    HeadsetHealth health = HeadsetHealth::NoHeadset;
    uint16_t port = device_link::kDefaultDevicePort;  // the local port the client uses
    std::optional<platform::TcpPortOwner> portOwner;  // PortTaken, when it could be seen
    // AdbMissing: the program folder's adb link, which points nowhere (adb was removed, or
    // installed after Lumo elsewhere).
    std::string adbLink;
    // Over Wi-Fi (Ready included): adb's serial of the headset's Wi-Fi side, "192.168.1.23:5555".
    std::string address;

    bool operator==(const Diagnosis&) const = default;
};

// The headset among adb's devices: the one with its serial, else one whose serial adb could
// not read; null when adb does not list it.
const AdbDevice* FindHeadset(const std::vector<AdbDevice>& devices);

// Decides the headset's state from what was observed (pure; see HeadsetHealth for the order).
Diagnosis Classify(const HeadsetObservations& seen);

// Whether adb's device is one of these headsets: they all report one serial (an older adb shows
// one it could not read as question marks), so only the USB path tells them apart.
bool IsHeadset(const AdbDevice& device);

// One headset of several that adb lists, decided as Classify decides a lone one: from its own
// line of the listing, its own forward (to whatever local port) and one request on that port.
Diagnosis ClassifyListedHeadset(const AdbDevice& headset,
                                const std::optional<AdbBridge::Result>& forward,
                                std::optional<bool> serviceAnswered);

// The forward's failure says the port is taken / an adb server of another version clashes.
bool ForwardFoundPortTaken(const AdbBridge::Result& forward);
bool ForwardFoundServerClash(const AdbBridge::Result& forward);

}  // namespace lumo
