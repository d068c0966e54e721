// lumoctl: the window's settings from the command line, for one headset or all of them, and
// the updaters' work without their windows.
// It shares the window's requests, reply checks, adb bridge and diagnosis; it takes no
// instance lock of the window and never uses the window's port, so both can run side by side.
#include <pthread.h>
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "device_link/adb_bridge.h"
#include "device_link/doctor_texts.h"
#include "lumoctl/command_line.h"
#include "lumoctl/fleet.h"
#include "lumoctl/headset_commands.h"
#include "lumoctl/report.h"
#include "lumoctl/update_command.h"
#include "platform/app_directory.h"
#include "platform/process.h"

namespace {

using namespace lumo;
using namespace lumo::ctl;

int Run(const Invocation& invocation) {
    Report report(invocation.json, invocation.verbosity);
    UpdateSetup setup;
    setup.environment = updater::UpdateEnvironment::ForThisProgram();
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
    const AdbBridge::Result listing = adb.ListDevices();
    if (!listing.started) {
        report.RunFailure("adb_missing", "adb cannot be run (" + adb.AdbPath() +
                                             "): install it (sudo apt install adb)");
        return kExitFailed;
    }
    if (listing.exitCode != 0) {
        std::string said = listing.output;
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        report.RunFailure("adb_failed", "adb could not list the devices: " + said);
        return kExitFailed;
    }
    Selection selection = invocation.selection;
    // A listing without a choice lists every headset.
    if (invocation.request.command == Command::Devices && selection.devices.empty())
        selection.all = true;
    bool ambiguous = false;
    const std::vector<Target> targets =
        SelectTargets(ParseAdbDevices(listing.output), selection, ambiguous);
    if (ambiguous) {
        std::string paths;
        for (const Target& each :
             SelectTargets(ParseAdbDevices(listing.output), Selection{true, {}}, ambiguous)) {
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
