// lumoctl: the window's settings from the command line, for one headset or all of them, and
// the updaters' work without their windows.
// It shares the window's requests, reply checks, adb bridge and diagnosis; it takes no
// instance lock of the window and never uses the window's port, so both can run side by side.
#include <pthread.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "device_link/adb_bridge.h"
#include "device_link/doctor_texts.h"
#include "device_link/wireless.h"
#include "device_link/wireless_adb.h"
#include "lumoctl/command_line.h"
#include "lumoctl/fleet.h"
#include "lumoctl/headset_commands.h"
#include "lumoctl/report.h"
#include "lumoctl/update_command.h"
#include "lumoctl/wireless_command.h"
#include "platform/app_directory.h"
#include "platform/process.h"

namespace {

using namespace lumo;
using namespace lumo::ctl;

int Run(const Invocation& invocation) {
    Report report(invocation.json, invocation.verbosity);
    UpdateSetup setup;
    const bool updating = invocation.request.command == Command::UpdateFlash ||
                          invocation.request.command == Command::UpdateOta;
    if (updating) {
        setup.environment = updater::UpdateEnvironment::ForThisProgram();
        // A system-wide install: the package manager's files stay as they are.
        if (setup.environment.appDirectory != setup.environment.programDirectory &&
            invocation.verbosity != Verbosity::Quiet) {
            std::fprintf(stderr,
                         "lumoctl: %s is not writable: the update is kept in %s, and no file of "
                         "the installed programs is replaced\n",
                         setup.environment.programDirectory.c_str(),
                         setup.environment.appDirectory.c_str());
        }
    }
    setup.ruleFile = ShippedUdevRulePath(platform::GetAppDirectory());
    setup.terminal = ::isatty(STDERR_FILENO) == 1;
    setup.jobs = invocation.jobs;
    // The flashing tool works on a headset in recovery mode, which adb does not see.
    if (invocation.request.command == Command::UpdateFlash) {
        return RunFlashUpdate(invocation.selection.devices.empty()
                                  ? std::string()
                                  : invocation.selection.devices.front(),
                              setup, report);
    }
    const AdbBridge adb;
    const WirelessSetup wirelessSetup{
        wireless::RememberedHeadsetsPath(), {}, invocation.jobs, setup.ruleFile};
    switch (invocation.request.command) {
        case Command::WirelessOn:
        case Command::WirelessOff:
        case Command::WirelessPair:
        case Command::WirelessStatus:
            return RunWireless(adb, invocation.request, invocation.selection, wirelessSetup,
                               report);
        default:
            break;
    }
    AdbBridge::Result listing = adb.ListDevices();
    if (!CheckListing(adb, listing, report)) return kExitFailed;
    Selection selection = invocation.selection;
    // A headset on Wi-Fi named by its address that adb is not connected to (its server
    // restarted, say) is connected to first.
    bool connected = false;
    for (const std::string& address : selection.devices) {
        const std::vector<AdbDevice> listed = ParseAdbDevices(listing.output);
        if (!wireless::IsAddressSerial(address) ||
            std::any_of(listed.begin(), listed.end(),
                        [&](const AdbDevice& device) { return device.serial == address; }))
            continue;
        connected = wireless::Connect(adb, address).connected || connected;
    }
    if (connected) {
        listing = adb.ListDevices();
        if (!CheckListing(adb, listing, report)) return kExitFailed;
    }
    const std::vector<AdbDevice> listed = ParseAdbDevices(listing.output);
    // A listing without a choice lists every headset.
    if (invocation.request.command == Command::Devices && selection.devices.empty())
        selection.all = true;
    const WirelessKnowledge knowledge = LearnWireless(
        adb, listed, selection, wireless::LoadRememberedHeadsets(wirelessSetup.rememberedPath),
        invocation.jobs);
    bool ambiguous = false;
    const std::vector<Target> targets = SelectTargets(listed, selection, ambiguous, knowledge);
    if (ambiguous) {
        std::string paths;
        for (const Target& each :
             SelectTargets(listed, Selection{true, {}}, ambiguous, knowledge)) {
            paths += (paths.empty() ? "" : ", ") + each.address;
        }
        report.RunFailure("several_headsets", "several headsets are attached (" + paths +
                                                  "): choose one with --device or use --all");
        return kExitUsage;
    }
    if (targets.empty()) {
        // devices too: a script that lists the headsets learns there are none.
        report.RunFailure("no_headset", "no headset attached");
        return kExitFailed;
    }
    if (invocation.request.command == Command::UpdateOta)
        return RunOtaUpdate(adb, targets, invocation.request, setup, report);

    std::vector<Outcome> outcomes(targets.size());
    bool allOk = true;
    RunInOrder(
        targets.size(), invocation.jobs,
        [&](size_t i) {
            outcomes[i] = RunOnHeadset(adb, targets[i], invocation.request, setup.ruleFile);
        },
        [&](size_t i) {
            allOk = allOk && outcomes[i].ok;
            report.Result(targets[i].address, outcomes[i]);
        });
    return allOk ? kExitOk : kExitFailed;
}

}  // namespace

// Ctrl-C or a termination: the forwards held are removed and a running download is stopped
// (its part is kept for the next run), then the run ends with the usual status for the
// signal. A flashing tool or package script already started runs on to its end. The signals
// are taken by one thread of their own, so no other thread is ever interrupted inside a lock.
void EndOnTerminationSignals() {
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    std::thread([stopping] {
        int received = 0;
        if (sigwait(&stopping, &received) != 0) return;
        RestoreTerminal();
        RemoveHeldForwards(AdbBridge());
        StopRunningUpdate(std::chrono::seconds(5));
        std::fflush(stdout);
        std::_Exit(128 + received);
    }).detach();
}

int main(int argc, char** argv) {
#if defined(LUMO_TEST_HOOKS)
    // A test run: the stand-in adb's settings reach it, all of ours the updaters.
    platform::PassTestSettingsToChildren("LUMO_FAKE_");
#endif
    // Before any other thread exists, so that all of them leave the signals to that one.
    EndOnTerminationSignals();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lumoctl"));
    const Parsed parsed = ParseCommandLine(QCoreApplication::arguments());
    if (!parsed.invocation) {
        if (parsed.exitCode == kExitOk) {
            std::fputs(parsed.text.c_str(), stdout);
        } else if (parsed.json) {
            std::printf("%s\n", FailureJson(parsed.errorCode, parsed.message).c_str());
        } else {
            std::fprintf(stderr, "%s\n", parsed.text.c_str());
        }
        return parsed.exitCode;
    }
    return Run(*parsed.invocation);
}
