#pragma once

#include <string>
#include <vector>

#include "device_link/adb_bridge.h"
#include "lumoctl/fleet.h"
#include "lumoctl/headset_commands.h"
#include "lumoctl/report.h"
#include "updater_engine/update_thread.h"

namespace lumo::ctl {

// What an update run is given besides the command line.
struct UpdateSetup {
    updater::UpdateEnvironment environment;
    std::string ruleFile;   // the shipped udev rule, for the advice on a headset not ready
    bool terminal = false;  // standard error is a terminal: progress is one line redrawn
    int jobs = 8;
};

// `update --ota` on `targets`: the manifest is fetched and checked once, each headset's system
// version is read, each package is downloaded and verified once (the same as the OTA updater's
// window does, with its cache and resume) and unpacked once, and the package's script runs
// for each headset (at most `jobs` at once) with ANDROID_SERIAL set to its USB path. One
// result per headset, in `targets` order. Returns the exit status.
int RunOtaUpdate(const AdbBridge& adb, const std::vector<Target>& targets, const Request& request,
                 const UpdateSetup& setup, Report& report);

// `update --flash`: the flash updater's work without its window, then the flashing tool,
// waited for. `serial` (may be empty): the headset the tool is told of (ANDROID_SERIAL).
int RunFlashUpdate(const std::string& serial, const UpdateSetup& setup, Report& report);

// Asks the update that runs to stop (a termination signal) and waits at most `wait` for it to
// have stopped. Any thread; nothing happens when no update runs.
void StopRunningUpdate(std::chrono::milliseconds wait);

}  // namespace lumo::ctl
