#pragma once

#include <json/value.h>

#include <chrono>
#include <optional>
#include <string>

#include "device_link/adb_bridge.h"
#include "device_link/connection_doctor.h"
#include "device_link/wireless.h"
#include "lumoctl/fleet.h"

namespace lumo::ctl {

enum class Command {
    Devices,
    Doctor,
    Info,
    Volume,
    Clock,
    WifiList,
    WifiOn,
    WifiOff,
    WifiJoin,
    WifiForget,
    Install,
    UpdateOta,
    UpdateFlash,
    WirelessOn,
    WirelessOff,
    WirelessPair,
    WirelessStatus
};

// A command as the user gave it, already checked.
struct Request {
    Command command = Command::Devices;
    std::optional<int> volume;       // volume: set it (0..15); none: read it
    bool sync = false;               // clock: set the headset's clock from the PC's first
    std::string ssid;                // wifi join/forget: the network's name (UTF-8)
    std::string password;            // wifi join: as it goes on the wire; never shown
    std::string package;             // install: the package file, a full path
    wireless::Endpoint pairAddress;  // wireless pair: where the headset's pairing listens
    std::string pairingCode;         // wireless pair: six digits; never shown, never an argument
    // The longest wait for any one answer of a headset (connect, send, reply).
    std::chrono::milliseconds answerWait{10000};
};

// What the command came to on one headset.
struct Outcome {
    bool ok = false;
    std::string text;       // the human line, UTF-8, without the address
    std::string errorCode;  // why it failed, in snake_case: "no_reply", "refused"...
    Json::Value fields{Json::objectValue};  // the command's own members for --json (UTF-8)
};

// Runs `request` on one headset: checks what adb says of it, forwards a local port of adb's
// choosing to its service, sends the requests the window's pages send and checks the replies
// as they do, and removes the forward again. `ruleFile`: the udev rule shipped with the
// program, named in the advice of a headset this user may not open. Safe to call for several
// headsets at once.
Outcome RunOnHeadset(const AdbBridge& adb, const Target& target, const Request& request,
                     const std::string& ruleFile);

// The state of a headset as scripts read it: "ready", "service_silent"...
const char* StateCode(HeadsetHealth health);

// An outcome that failed for `code` (snake_case), said by `text`.
Outcome Failed(std::string code, std::string text);
// The first line of `text` that holds anything, without its line end.
std::string FirstLine(const std::string& text);

// Whether the service of the headset adb knows as `address` answers: a local port forwarded
// to it, one about request (each answer waited for at most `answerWait`), the forward removed.
struct ServiceCheck {
    AdbBridge::Result forward;  // what adb said to the forward
    bool forwarded = false;
    bool answered = false;
};
ServiceCheck CheckService(const AdbBridge& adb, const std::string& address,
                          std::chrono::milliseconds answerWait);

// Removes every forward a command still holds (the command is being interrupted): none is
// left behind however the run ends. Any thread; later forwards of the run are removed at once.
void RemoveHeldForwards(const AdbBridge& adb);

}  // namespace lumo::ctl
