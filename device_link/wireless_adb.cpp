/*
 * Composes adb commands for moving a headset between USB and Wi-Fi, runs them through the caller's
 * AdbBridge and returns adb's raw result, in some cases with a verdict drawn from its output. An
 * address from ReadWifiAddress, joined by Serial to the port given to SwitchToTcp, forms the
 * serial that Connect takes.
 */
#include "device_link/wireless_adb.h"

#include <algorithm>

#include "platform/command_line.h"

namespace lumo::wireless {
namespace {

// Ends in a space so that callers can append the subcommand directly.
std::string Named(const std::string& device) {
    return "adb -s " + platform::QuoteCommandLineArgument(device) + " ";
}

}  // namespace

AddressAnswer ReadWifiAddress(const AdbBridge& adb, const std::string& device) {
    AddressAnswer answer;
    answer.adb = adb.Run(Named(device) + "shell " + kAddressCommand);
    if (answer.adb.Succeeded()) answer.address = ParseWifiAddress(answer.adb.output);
    return answer;
}

AdbBridge::Result SwitchToTcp(const AdbBridge& adb, const std::string& device, uint16_t port) {
    return adb.Run(Named(device) + "tcpip " + std::to_string(port));
}

ConnectAnswer Connect(const AdbBridge& adb, const std::string& serial) {
    ConnectAnswer answer;
    answer.adb = adb.Run("adb connect " + platform::QuoteCommandLineArgument(serial));
    // The exit code is left out on purpose, as adb can end with 0 after a failed connect.
    answer.connected = answer.adb.started && ConnectSucceeded(answer.adb.output, serial);
    return answer;
}

AdbBridge::Result Disconnect(const AdbBridge& adb, const std::string& serial) {
    return adb.Run("adb disconnect " + platform::QuoteCommandLineArgument(serial));
}

AdbBridge::Result SwitchToUsb(const AdbBridge& adb, const std::string& device) {
    return adb.Run(Named(device) + "usb");
}

PairAnswer Pair(const AdbBridge& adb, const Endpoint& endpoint, const std::string& code) {
    PairAnswer answer;
    answer.adb = adb.RunWithInput(
        "adb pair " + platform::QuoteCommandLineArgument(Serial(endpoint.host, endpoint.port)),
        code + "\n");
    // The outcome is still NotStarted, its default.
    if (!answer.adb.started) return answer;
    // Tested before the exit code, so an adb without the command is not reported as Refused.
    if (PairUnsupported(answer.adb.output)) {
        answer.outcome = PairOutcome::Unsupported;
    } else if (answer.adb.exitCode == 0 && PairSucceeded(answer.adb.output)) {
        answer.outcome = PairOutcome::Paired;
    } else {
        answer.outcome = PairOutcome::Refused;
    }
    return answer;
}

bool IsPairingCode(const std::string& code) {
    // The size test also rejects empty text, for which all_of alone would be true.
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace lumo::wireless
