/*
 * Runs the commands that turn adb over Wi-Fi on and off for a headset, show which remembered
 * headsets are connected, and pair this PC. RunWireless takes one adb listing and one load of the
 * remembered headsets and hands them to RunOn, RunOff or RunStatus, which pick the headset and
 * turn its Outcome into report lines and an exit status. SwitchToWifi and SwitchOffWifi do the
 * switching, and their steps must keep their order: address over USB, TCP, connect, service check,
 * remember; and back to USB before disconnecting.
 */
#include "lumoctl/wireless_command.h"

#include <algorithm>
#include <thread>

#include "device_link/connection_doctor.h"
#include "device_link/doctor_texts.h"
#include "device_link/wireless_adb.h"

namespace lumo::ctl {
namespace {

using wireless::RememberedHeadset;

std::string AdbMissingText(const AdbBridge& adb) {
    return "adb cannot be run (" + adb.AdbPath() + "): install it (sudo apt install adb)";
}

void Pause(const WirelessSetup& setup, std::chrono::milliseconds duration) {
    if (setup.pause) {
        setup.pause(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// The USB headsets adb can use, in USB path order.
std::vector<std::string> UsableUsbPaths(const std::vector<AdbDevice>& listed) {
    std::vector<std::string> paths;
    for (const AdbDevice& device : listed) {
        // The state must be exactly "device": in another state, such as "offline", adb cannot run
        // the command that reads the Wi-Fi address, so asking would only fail.
        if (IsHeadset(device) && !device.usbPath.empty() && device.state == "device")
            paths.push_back(device.usbPath);
    }
    std::sort(paths.begin(), paths.end(), AddressBefore);
    return paths;
}

std::optional<AdbDevice> ListedAs(const std::vector<AdbDevice>& listed,
                                  const std::string& address) {
    for (const AdbDevice& device : listed) {
        if (AddressOf(device) == address) return device;
    }
    return std::nullopt;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// A headset adb cannot use yet fails with its state and the advice for it.
std::optional<Outcome> Unusable(const Target& target, const std::string& ruleFile) {
    // The device must be checked first: the classification below dereferences it, and SwitchToWifi
    // relies on this return when it reads target.device->serial near its end.
    if (!target.device) {
        Outcome outcome = Failed("not_listed", "adb does not list this headset");
        outcome.fields["state"] = "not_listed";
        return outcome;
    }
    const Diagnosis listed = ClassifyListedHeadset(*target.device, std::nullopt, std::nullopt);
    if (listed.health == HeadsetHealth::Ready) return std::nullopt;
    Outcome outcome =
        Failed(StateCode(listed.health), std::string(ToString(listed.health)) + ": " +
                                             CommandLineDiagnosisText(listed, ruleFile));
    outcome.fields["state"] = StateCode(listed.health);
    return outcome;
}

// A switch that went wrong after "adb tcpip" must not leave the headset's adb open on the
// network: adb lets go of it and its daemon goes back to USB.
Outcome SwitchedBack(const AdbBridge& adb, Outcome failed, const std::string& usbPath,
                     const std::string& serial) {
    // Disconnect comes first and its answer is ignored, since the connection may never have come
    // up. The switch back then goes over the cable, which does not depend on the network
    // connection that just failed.
    wireless::Disconnect(adb, serial);
    const bool back = wireless::SwitchToUsb(adb, usbPath).Succeeded();
    // The error code stays and only the text grows, so the caller still sees why the switch
    // failed.
    failed.text += back ? "; its adb is back on USB"
                        : "; its adb may still listen on the network: lumoctl --device " + usbPath +
                              " wireless off";
    return failed;
}

Outcome StatusOf(const RememberedHeadset& headset, const std::vector<AdbDevice>& listed,
                 const std::map<std::string, std::string>& wifiAddressOf) {
    const std::string serial = headset.AdbSerial();
    std::string connection = "not_connected";
    // The serial has to match in full, host and port, so the same headset listed by its USB serial
    // does not count here. A serial that is not listed keeps "not_connected".
    for (const AdbDevice& device : listed) {
        if (device.serial == serial)
            connection = device.state == "device" ? "connected" : "offline";
    }
    Outcome outcome;
    outcome.ok = true;
    outcome.fields["wifi_address"] = headset.host;
    outcome.fields["port"] = headset.port;
    outcome.fields["connection"] = connection;
    outcome.text = connection == "connected" ? "connected"
                   : connection == "offline"
                       ? "offline: adb is connected to it but does not reach it"
                       : "not connected";
    // The map runs from USB path to address, so the headset's cable is found by searching the
    // values; the port plays no part. The note joins whichever text was chosen, as in "not
    // connected, also on USB at 1-2".
    for (const auto& [path, host] : wifiAddressOf) {
        if (host != headset.host) continue;
        outcome.fields["usb"] = path;
        outcome.text += ", also on USB at " + path;
        break;
    }
    return outcome;
}

int RunOn(const AdbBridge& adb, const Request& request, const Selection& selection,
          const std::vector<AdbDevice>& listed, const WirelessSetup& setup, Report& report) {
    Target target;
    // A named device wins, and only the first one is used. It may be missing from the listing:
    // target.device is then empty and SwitchToWifi answers with "not_listed" under that address.
    if (!selection.devices.empty()) {
        target.address = selection.devices.front();
        target.device = ListedAs(listed, target.address);
    } else {
        std::vector<std::string> paths;
        for (const AdbDevice& device : listed) {
            if (IsHeadset(device)) paths.push_back(AddressOf(device));
        }
        if (paths.empty()) {
            report.RunFailure("no_headset", "no headset attached over USB");
            return kExitFailed;
        }
        // Switching opens adb to the network, so none of several candidates is picked: the sorted
        // addresses are shown and the exit status is the usage one.
        if (paths.size() > 1) {
            std::sort(paths.begin(), paths.end(), AddressBefore);
            report.RunFailure(
                "several_headsets",
                "several headsets are attached (" + Joined(paths) + "): choose one with --device");
            return kExitUsage;
        }
        target.address = paths.front();
        target.device = ListedAs(listed, target.address);
    }
    const Outcome outcome = SwitchToWifi(adb, target, request, setup);
    report.Result(target.address, outcome);
    return outcome.ok ? kExitOk : kExitFailed;
}

int RunOff(const AdbBridge& adb, const Selection& selection, const std::vector<AdbDevice>& listed,
           const std::vector<RememberedHeadset>& remembered, const WirelessSetup& setup,
           Report& report) {
    std::string serial;
    std::string usbPath;
    // The serial comes from a named USB path, a named network serial, or the only remembered
    // headset. Only the USB branch sets usbPath here; left empty, it means the cable may still
    // have to be looked for.
    if (!selection.devices.empty() && !wireless::IsAddressSerial(selection.devices.front())) {
        // A headset on USB: the one whose Wi-Fi address it has.
        usbPath = selection.devices.front();
        const wireless::AddressAnswer answer = wireless::ReadWifiAddress(adb, usbPath);
        if (!answer.address) {
            report.Result(usbPath, Failed("no_wifi_address",
                                          "the headset's Wi-Fi address cannot be read over USB"));
            return kExitFailed;
        }
        // Starts at the default port and takes the remembered one when this host is known. The
        // serial must equal adb's own, host and port, or the lookup in the listing below would
        // miss the connection.
        uint16_t port = wireless::kAdbPort;
        for (const RememberedHeadset& headset : remembered) {
            if (headset.host == *answer.address) port = headset.port;
        }
        serial = wireless::Serial(*answer.address, port);
    } else if (!selection.devices.empty()) {
        serial = selection.devices.front();
    } else if (remembered.empty()) {
        report.RunFailure("no_headset", "no headset is remembered as on Wi-Fi");
        return kExitFailed;
    } else if (remembered.size() > 1) {
        std::vector<std::string> serials;
        for (const RememberedHeadset& headset : remembered) serials.push_back(headset.AdbSerial());
        report.RunFailure("several_headsets", "several headsets are remembered as on Wi-Fi (" +
                                                  Joined(serials) + "): choose one with --device");
        return kExitUsage;
    } else {
        serial = remembered.front().AdbSerial();
    }
    const std::optional<AdbDevice> line = ListedAs(listed, serial);
    // Asking the USB headsets for their addresses costs adb calls, so it is done only when no path
    // is known and the serial is not listed as "device". If no address matches, usbPath stays
    // empty and SwitchOffWifi can only disconnect and forget.
    if (usbPath.empty() && !(line && line->state == "device")) {
        // Not reachable over the network: switched back over its cable when it is on USB.
        const std::string host = wireless::ParseEndpoint(serial)->host;
        for (const auto& [path, address] :
             ReadWifiAddresses(adb, UsableUsbPaths(listed), setup.jobs)) {
            if (address == host) usbPath = path;
        }
    }
    const Outcome outcome = SwitchOffWifi(adb, serial, line, usbPath, setup);
    report.Result(serial, outcome);
    return outcome.ok ? kExitOk : kExitFailed;
}

int RunStatus(const AdbBridge& adb, const std::vector<AdbDevice>& listed,
              const std::vector<RememberedHeadset>& remembered, const WirelessSetup& setup,
              Report& report) {
    if (remembered.empty()) {
        report.Note("no headset is remembered as on Wi-Fi (lumoctl wireless on switches one)");
        return kExitOk;
    }
    const std::map<std::string, std::string> wifiAddressOf =
        ReadWifiAddresses(adb, UsableUsbPaths(listed), setup.jobs);
    for (const RememberedHeadset& headset : remembered)
        report.Result(headset.AdbSerial(), StatusOf(headset, listed, wifiAddressOf));
    return kExitOk;
}

}  // namespace

bool CheckListing(const AdbBridge& adb, const AdbBridge::Result& listing, Report& report) {
    if (!listing.started) {
        report.RunFailure("adb_missing", AdbMissingText(adb));
        return false;
    }
    if (listing.exitCode != 0) {
        std::string said = listing.output;
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        report.RunFailure("adb_failed", "adb could not list the devices: " + said);
        return false;
    }
    return true;
}

std::map<std::string, std::string> ReadWifiAddresses(const AdbBridge& adb,
                                                     const std::vector<std::string>& usbPaths,
                                                     int jobs) {
    // One slot per path, sized beforehand: jobs that run at once each write only their own
    // element, so no lock is needed, which writing to a shared map would require. The jobs hold
    // references to addresses and usbPaths, so RunInOrder must not return before the last job is
    // done.
    std::vector<std::optional<std::string>> addresses(usbPaths.size());
    RunInOrder(
        usbPaths.size(), jobs,
        [&](size_t i) { addresses[i] = wireless::ReadWifiAddress(adb, usbPaths[i]).address; },
        [](size_t) {});
    std::map<std::string, std::string> byPath;
    for (size_t i = 0; i < usbPaths.size(); ++i) {
        if (addresses[i]) byPath[usbPaths[i]] = *addresses[i];
    }
    return byPath;
}

WirelessKnowledge LearnWireless(const AdbBridge& adb, const std::vector<AdbDevice>& listed,
                                const Selection& selection,
                                const std::vector<RememberedHeadset>& remembered, int jobs) {
    WirelessKnowledge knowledge;
    // Both loops must run before UsbPathsToAsk, which gets the partly filled knowledge and works
    // from it. A headset both remembered and named appears twice in headsetSerials.
    for (const RememberedHeadset& headset : remembered)
        knowledge.headsetSerials.push_back(headset.AdbSerial());
    for (const std::string& address : selection.devices) {
        if (wireless::IsAddressSerial(address)) knowledge.headsetSerials.push_back(address);
    }
    knowledge.wifiAddressOf =
        ReadWifiAddresses(adb, UsbPathsToAsk(listed, selection, knowledge), jobs);
    return knowledge;
}

Outcome SwitchToWifi(const AdbBridge& adb, const Target& target, const Request& request,
                     const WirelessSetup& setup) {
    // Every return before SwitchToTcp leaves the headset's adb as it was. Failures after that
    // command has succeeded go through SwitchedBack instead.
    if (std::optional<Outcome> unusable = Unusable(target, setup.ruleFile)) return *unusable;
    const wireless::AddressAnswer address = wireless::ReadWifiAddress(adb, target.address);
    if (!address.address) {
        return Failed("no_wifi_address",
                      "the headset has no Wi-Fi address: join a network first (lumoctl wifi "
                      "join SSID)");
    }
    const std::string host = *address.address;
    const std::string serial = wireless::Serial(host);
    const auto withAddress = [&](Outcome outcome) {
        outcome.fields["wifi_address"] = host;
        outcome.fields["serial"] = serial;
        return outcome;
    };
    const AdbBridge::Result tcp = wireless::SwitchToTcp(adb, target.address);
    if (!tcp.Succeeded()) {
        return withAddress(
            Failed("tcpip_failed",
                   "adb could not switch the headset's adb to TCP: " + FirstLine(tcp.output)));
    }
    // The headset's adb daemon restarts to listen on TCP: adb reaches it once it does.
    std::chrono::milliseconds paused{0};
    // Only the pauses are counted, not the time the adb calls take. One total serves both loops
    // below: if connecting used 1500 ms of the 5000, the wait for the transport has at most 3500
    // ms, seven pauses, left.
    const auto pause = [&] {
        Pause(setup, kConnectPause);
        paused += kConnectPause;
    };
    wireless::ConnectAnswer connect = wireless::Connect(adb, serial);
    // The first try comes without a pause. With 500 ms pauses and 5000 ms of patience there are at
    // most ten more tries, eleven in all. When adb itself does not start, waiting cannot help and
    // the loop ends at once.
    while (!connect.connected && connect.adb.started && paused < kConnectPatience) {
        pause();
        connect = wireless::Connect(adb, serial);
    }
    if (!connect.connected) {
        const std::string said = FirstLine(connect.adb.output);
        return withAddress(
            SwitchedBack(adb,
                         Failed("connect_failed", "adb could not connect to " + serial + ": " +
                                                      (said.empty() ? "no answer" : said)),
                         target.address, serial));
    }
    // A transport adb has just connected may still be coming up.
    ServiceCheck service = CheckService(adb, serial, request.answerWait);
    // Only a forward that failed with "offline" in adb's words is tried again; another error is
    // reported straight away. If connecting used up the patience, the first check is also the
    // last.
    while (!service.forwarded && service.forward.output.find("offline") != std::string::npos &&
           paused < kConnectPatience) {
        pause();
        service = CheckService(adb, serial, request.answerWait);
    }
    if (!service.forwarded) {
        return withAddress(SwitchedBack(
            adb,
            Failed("forward_failed",
                   "adb could not forward a port over Wi-Fi: " + FirstLine(service.forward.output)),
            target.address, serial));
    }
    if (!service.answered) {
        return withAddress(SwitchedBack(
            adb, Failed("service_silent", "the headset's service does not answer over Wi-Fi"),
            target.address, serial));
    }
    // Remembered only after the service has answered, so a failed switch adds no entry. The list
    // is loaded afresh and merged, which keeps the other headsets, and the entry holds the serial
    // from the USB listing along with host and port.
    const RememberedHeadset headset{target.device->serial, host, wireless::kAdbPort};
    const bool remembered = wireless::SaveRememberedHeadsets(
        setup.rememberedPath,
        wireless::WithRemembered(wireless::LoadRememberedHeadsets(setup.rememberedPath), headset));
    Outcome outcome = withAddress(Outcome{});
    outcome.ok = true;
    outcome.fields["port"] = wireless::kAdbPort;
    outcome.text =
        "on Wi-Fi at " + host + ", reached with --device " + serial +
        (remembered ? "" : " (it could not be remembered in " + setup.rememberedPath + ")") +
        "\n  warning: " + kOpenAdbWarning;
    return outcome;
}

Outcome SwitchOffWifi(const AdbBridge& adb, const std::string& serial,
                      const std::optional<AdbDevice>& listed, const std::string& usbPath,
                      const WirelessSetup& setup) {
    const std::optional<wireless::Endpoint> endpoint = wireless::ParseEndpoint(serial);
    if (!endpoint) return Failed("usage", "not a headset on Wi-Fi: " + serial);
    // Over the network while adb reaches it there, else over its cable.
    const bool reachable = listed && listed->state == "device";
    // This is empty when the network does not reach the headset and no cable is known. No switch
    // is tried then, and switched stays false without being an error.
    const std::string over = reachable ? serial : usbPath;
    bool switched = false;
    std::string said;
    if (!over.empty()) {
        // This has to come before Disconnect, since the command may travel over the very
        // connection that Disconnect drops.
        const AdbBridge::Result back = wireless::SwitchToUsb(adb, over);
        switched = back.Succeeded();
        said = FirstLine(back.output);
    }
    // Not connected is as good as disconnected.
    wireless::Disconnect(adb, serial);
    // Done whether or not the switch worked, and by host alone, so the port in the serial does not
    // matter for forgetting.
    const bool forgotten = wireless::SaveRememberedHeadsets(
        setup.rememberedPath,
        wireless::WithoutRemembered(wireless::LoadRememberedHeadsets(setup.rememberedPath),
                                    endpoint->host));
    Outcome outcome;
    // A switch that was tried and failed is the only failure. One that worked and one that could
    // not be tried both count as ok, told apart by the text and by switched_to_usb.
    if (!over.empty() && !switched) {
        outcome =
            Failed("usb_failed", "adb could not switch the headset's adb back to USB (" + said +
                                     "); it was disconnected and forgotten, but its adb may "
                                     "still listen on the network");
    } else {
        outcome.ok = true;
        outcome.text = switched ? "adb over Wi-Fi is off: back on USB, disconnected and forgotten"
                                : "disconnected and forgotten; the headset was not reached, so its "
                                  "adb may listen on the network until it restarts";
    }
    if (!forgotten) outcome.text += " (" + setup.rememberedPath + " could not be written)";
    outcome.fields["wifi_address"] = endpoint->host;
    outcome.fields["port"] = endpoint->port;
    outcome.fields["switched_to_usb"] = switched;
    return outcome;
}

Outcome PairWith(const AdbBridge& adb, const Request& request) {
    const wireless::PairAnswer answer =
        wireless::Pair(adb, request.pairAddress, request.pairingCode);
    // adb's prompt stands before its answer on the same line.
    std::string said = FirstLine(answer.adb.output);
    constexpr std::string_view kPrompt = "Enter pairing code: ";
    // A line shorter than the prompt simply does not match. "Enter pairing code: Failed" becomes
    // "Failed", so the messages below quote only adb's answer.
    if (said.compare(0, kPrompt.size(), kPrompt) == 0) said.erase(0, kPrompt.size());
    switch (answer.outcome) {
        case wireless::PairOutcome::Paired: {
            Outcome outcome;
            outcome.ok = true;
            outcome.text = "paired: this PC's adb is trusted by the headset";
            return outcome;
        }
        case wireless::PairOutcome::Refused:
            return Failed("not_paired", "the headset did not pair: " + said);
        case wireless::PairOutcome::Unsupported:
            return Failed("pair_unsupported",
                          "this adb cannot pair: adb 30 or later is needed (" + said + ")");
        case wireless::PairOutcome::NotStarted:
            break;
    }
    return Failed("adb_missing", AdbMissingText(adb));
}

int RunWireless(const AdbBridge& adb, const Request& request, const Selection& selection,
                const WirelessSetup& setup, Report& report) {
    // Pairing works on the address given in the request, so it is handled before the listing and
    // does not need adb to list the headset.
    if (request.command == Command::WirelessPair) {
        const Outcome outcome = PairWith(adb, request);
        report.Result(wireless::Serial(request.pairAddress.host, request.pairAddress.port),
                      outcome);
        return outcome.ok ? kExitOk : kExitFailed;
    }
    const AdbBridge::Result listing = adb.ListDevices();
    if (!CheckListing(adb, listing, report)) return kExitFailed;
    const std::vector<AdbDevice> listed = ParseAdbDevices(listing.output);
    const std::vector<RememberedHeadset> remembered =
        wireless::LoadRememberedHeadsets(setup.rememberedPath);
    switch (request.command) {
        case Command::WirelessOn:
            return RunOn(adb, request, selection, listed, setup, report);
        case Command::WirelessOff:
            return RunOff(adb, selection, listed, remembered, setup, report);
        case Command::WirelessStatus:
            return RunStatus(adb, listed, remembered, setup, report);
        default:
            break;
    }
    report.RunFailure("internal", "not a wireless command");
    return kExitFailed;
}

}  // namespace lumo::ctl
