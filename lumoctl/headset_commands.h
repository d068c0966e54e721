#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "device_link/adb_bridge.h"
#include "lumoctl/fleet.h"
#include "platform/system_language.h"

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
    UpdateFlash
};

// A command as the user gave it, already checked.
struct Request {
    Command command = Command::Devices;
    std::optional<int> volume;  // volume: set it (0..15); none: read it
    bool sync = false;          // clock: set the headset's clock from the PC's first
    std::string ssid;           // wifi join/forget: the network's name (UTF-8)
    std::string password;       // wifi join: as it goes on the wire; never shown
    std::string package;        // install: the package file, a full path
};

// What the command came to on one headset.
struct Outcome {
    bool ok = false;
    std::string text;                       // the human line, UTF-8, without the address
    Json::Value fields{Json::objectValue};  // the command's own members for --json (UTF-8)
};

// Runs `request` on one headset: checks what adb says of it, forwards a local port of adb's
// choosing to its service, sends the requests the window's pages send and checks the replies
// as they do, and removes the forward again. `language` picks the diagnosis texts
// (platform::TextLanguageOf). Safe to call for several headsets at once.
Outcome RunOnHeadset(const AdbBridge& adb, const Target& target, const Request& request,
                     platform::TextLanguage language);

// Removes every forward a command still holds (the command is being interrupted): none is
// left behind however the run ends. Any thread; later forwards of the run are removed at once.
void RemoveHeldForwards(const AdbBridge& adb);

}  // namespace lumo::ctl
