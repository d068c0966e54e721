#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_link/adb_bridge.h"
#include "device_link/adb_devices.h"
#include "device_link/wireless.h"
#include "lumoctl/fleet.h"
#include "lumoctl/headset_commands.h"
#include "lumoctl/report.h"

namespace lumo::ctl {

// Said wherever a headset is switched to adb over Wi-Fi.
inline constexpr const char* kOpenAdbWarning =
    "adb over TCP without pairing lets anyone on the same network reach the headset while it "
    "is on";

// After "adb tcpip" the headset's adb daemon restarts: "adb connect" is tried again after each
// pause until this much pausing has not brought it.
inline constexpr std::chrono::milliseconds kConnectPause{500};
inline constexpr std::chrono::milliseconds kConnectPatience{5000};

// What the wireless commands need beyond adb.
struct WirelessSetup {
    std::string rememberedPath;  // the remembered headsets (wireless::RememberedHeadsetsPath())
    AdbBridge::Pause pause;      // the pause between two tries; null: a real one
    int jobs = 8;                // USB headsets asked for their Wi-Fi address at once
    std::string ruleFile;        // the udev rule shipped with the program, for the advice
};

// adb's listing could be used; otherwise the run's failure is reported (adb missing, or its
// own words) and false returned.
bool CheckListing(const AdbBridge& adb, const AdbBridge::Result& listing, Report& report);

// The Wi-Fi address of each headset of `usbPaths` that has one, read over USB, at most `jobs`
// at once.
std::map<std::string, std::string> ReadWifiAddresses(const AdbBridge& adb,
                                                     const std::vector<std::string>& usbPaths,
                                                     int jobs);

// What SelectTargets needs to know of headsets on Wi-Fi: the remembered ones and those named
// with --device are headsets; the Wi-Fi addresses of the USB headsets that may be one of them
// are read over USB (only when such a headset is listed).
WirelessKnowledge LearnWireless(const AdbBridge& adb, const std::vector<AdbDevice>& listed,
                                const Selection& selection,
                                const std::vector<wireless::RememberedHeadset>& remembered,
                                int jobs);

// "wireless on" for the USB headset `target`: reads its Wi-Fi address over USB, switches its
// adb daemon to TCP, connects adb to it (tried again while the daemon restarts), checks that
// its service answers over the new transport and remembers it.
Outcome SwitchToWifi(const AdbBridge& adb, const Target& target, const Request& request,
                     const WirelessSetup& setup);

// "wireless off" for the headset adb knows as `serial` ("192.168.1.23:5555"), listed by adb
// as `listed` (if at all): its adb daemon is switched back to USB (over Wi-Fi while it is
// reachable there, else over `usbPath` when it is known), adb disconnects from it and it is
// forgotten.
Outcome SwitchOffWifi(const AdbBridge& adb, const std::string& serial,
                      const std::optional<AdbDevice>& listed, const std::string& usbPath,
                      const WirelessSetup& setup);

// "wireless pair": the code goes to adb's prompt, never into its command line.
Outcome PairWith(const AdbBridge& adb, const Request& request);

// Runs one of the wireless commands (on, off, pair, status) to its end; its exit status.
int RunWireless(const AdbBridge& adb, const Request& request, const Selection& selection,
                const WirelessSetup& setup, Report& report);

}  // namespace lumo::ctl
