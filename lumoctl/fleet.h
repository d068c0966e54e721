#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_link/adb_devices.h"

namespace lumo::ctl {

// Which headsets a command is for, as the user said it.
struct Selection {
    bool all = false;
    // As given to --device: USB paths ("usb:1-2") and address serials of headsets on Wi-Fi
    // ("192.168.1.23:5555").
    std::vector<std::string> devices;
};

// How adb reaches a headset.
inline constexpr const char* kTransportUsb = "usb";
inline constexpr const char* kTransportWifi = "wifi";
inline constexpr const char* kTransportBoth = "usb+wifi";

// One addressed headset: the address adb is given with -s, and adb's line for it when adb
// lists it (a --device that adb does not list stays, to be reported as missing).
struct Target {
    std::string address;
    std::optional<AdbDevice> device;
    std::string transport;    // kTransportUsb, kTransportWifi or kTransportBoth; empty: unlisted
    std::string wifiAddress;  // its Wi-Fi address, when known
};

// What lumoctl knows of headsets on Wi-Fi beyond adb's listing.
struct WirelessKnowledge {
    // The address serials that are headsets: those switched to Wi-Fi (remembered) and those
    // named with --device. Any other address adb is connected to is some other device.
    std::vector<std::string> headsetSerials;
    // The Wi-Fi address read over USB, by USB path, for the USB headsets asked.
    std::map<std::string, std::string> wifiAddressOf;
};

// The address adb knows the headset by: its USB path, else (no path given) its serial.
std::string AddressOf(const AdbDevice& device);

// Orders addresses as a person reads them: "usb:1-2" before "usb:1-10".
bool AddressBefore(const std::string& a, const std::string& b);

// The headsets among `listed` that `selection` addresses, in address order, each once. No
// selection means every headset when there is exactly one; several then make `ambiguous` true
// and give nothing. A headset adb reaches both over USB and over Wi-Fi (its Wi-Fi address,
// read over USB, is the host of a listed headset serial of `wireless`) is one headset,
// addressed by its USB path; --device with its address serial still reaches it over Wi-Fi.
std::vector<Target> SelectTargets(const std::vector<AdbDevice>& listed, const Selection& selection,
                                  bool& ambiguous, const WirelessKnowledge& wireless = {});

// The USB paths whose Wi-Fi address `SelectTargets` needs to tell which listed headsets are
// one: none unless `listed` holds a headset serial of `wireless`; else the USB headsets that
// adb can use and `selection` may address.
std::vector<std::string> UsbPathsToAsk(const std::vector<AdbDevice>& listed,
                                       const Selection& selection,
                                       const WirelessKnowledge& wireless);

// Runs `work(i)` for every i below `count` on at most `jobs` threads at once, and calls
// `done(i)` on the calling thread's behalf in index order, each as soon as it and every
// earlier one have finished, so output keeps its order while the work overlaps. `done` runs
// under one lock: never two at a time.
void RunInOrder(size_t count, int jobs, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& done);

}  // namespace lumo::ctl
