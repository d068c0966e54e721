#pragma once

#include <optional>
#include <string>

#include "device_link/adb_bridge.h"
#include "device_link/wireless.h"

namespace lumo::wireless {

// The adb commands of the switch to Wi-Fi and back, each naming its device. The output of
// every one is the tool's own, so that callers (and the doctor) read what adb said.

// "adb -s <device> shell ip -f inet addr show wlan0", and the address it gave, if any.
struct AddressAnswer {
    AdbBridge::Result adb;
    std::optional<std::string> address;
};
AddressAnswer ReadWifiAddress(const AdbBridge& adb, const std::string& device);

// "adb -s <device> tcpip <port>": the headset's adb daemon listens on TCP from now on (it
// restarts, so the device's USB transport goes away for a moment).
AdbBridge::Result SwitchToTcp(const AdbBridge& adb, const std::string& device,
                              uint16_t port = kAdbPort);

// "adb connect <serial>"; `connected` from adb's words (its exit status says nothing).
struct ConnectAnswer {
    AdbBridge::Result adb;
    bool connected = false;
};
ConnectAnswer Connect(const AdbBridge& adb, const std::string& serial);

// "adb disconnect <serial>".
AdbBridge::Result Disconnect(const AdbBridge& adb, const std::string& serial);

// "adb -s <device> usb": the headset's adb daemon leaves TCP.
AdbBridge::Result SwitchToUsb(const AdbBridge& adb, const std::string& device);

// "adb pair <host:port>", the code written to its prompt on standard input.
enum class PairOutcome { Paired, Refused, Unsupported, NotStarted };
struct PairAnswer {
    AdbBridge::Result adb;
    PairOutcome outcome = PairOutcome::NotStarted;
};
PairAnswer Pair(const AdbBridge& adb, const Endpoint& endpoint, const std::string& code);

// Whether `code` is a pairing code as headsets show it: six digits.
bool IsPairingCode(const std::string& code);

}  // namespace lumo::wireless
