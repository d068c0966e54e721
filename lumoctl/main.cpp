// lumoctl: the window's settings from the command line, for one headset or all of them.
// It shares the window's requests, reply checks, adb bridge and diagnosis; it takes no
// instance lock and never uses the window's port, so both can run side by side.
#include <json/writer.h>
#include <pthread.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "client/updater_launch.h"
#include "device_link/adb_bridge.h"
#include "device_link/connection_doctor.h"
#include "lumoctl/command_line.h"
#include "lumoctl/fleet.h"
#include "lumoctl/headset_commands.h"
#include "platform/app_directory.h"
#include "platform/process.h"
#include "platform/system_language.h"
#include "platform/text_conversion.h"

namespace {

using namespace lumo;
using namespace lumo::ctl;

// Human lines go to the terminal in the locale's encoding; JSON is always UTF-8.
void PrintLine(const std::string& utf8, bool json, FILE* stream = stdout) {
    const std::string text = json ? utf8 : platform::Utf8ToAnsi(utf8);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::string JsonLine(const std::string& address, const Outcome& outcome) {
    Json::Value object = outcome.fields;
    object["device"] = address;
    object["ok"] = outcome.ok;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, object);
}

// Starts an updater beside lumoctl, as the window's system update page does, and waits.
int StartUpdater(const char* program, const std::string& commandLine) {
    const std::string path = platform::GetAppDirectory() + program;
    int exitCode = 0;
    switch (RunUpdater(path, commandLine, &exitCode)) {
        case UpdaterRun::Missing:
            PrintLine("lumoctl: no updater at " + path, false, stderr);
            return kExitFailed;
        case UpdaterRun::NotStarted:
            PrintLine("lumoctl: " + path + " could not be started", false, stderr);
            return kExitFailed;
        case UpdaterRun::Ended:
            break;
    }
    return exitCode == 0 ? kExitOk : kExitFailed;
}

int Run(const Invocation& invocation) {
    // The flash updater works on a headset in recovery mode, which adb does not see.
    if (invocation.request.command == Command::UpdateFlash)
        return StartUpdater(kFlashUpdaterName, "");
    const AdbBridge adb;
    const AdbBridge::Result listing = adb.ListDevices();
    if (!listing.started) {
        PrintLine("lumoctl: adb cannot be run: " + adb.AdbPath(), false, stderr);
        return kExitFailed;
    }
    if (listing.exitCode != 0) {
        PrintLine("lumoctl: adb could not list the devices: " + listing.output, false, stderr);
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
        PrintLine("lumoctl: several headsets are attached (" + paths +
                      "): choose one with --device or use --all",
                  false, stderr);
        return kExitUsage;
    }
    if (targets.empty()) {
        // devices too: a script that lists the headsets learns there are none.
        PrintLine("lumoctl: no headset attached", false, stderr);
        return kExitFailed;
    }

    const platform::TextLanguage language =
        platform::TextLanguageOf(platform::GetSystemDefaultLangID());
    if (invocation.request.command == Command::UpdateOta) {
        if (targets.size() != 1) {
            PrintLine("lumoctl: update works on one headset: choose it with --device", false,
                      stderr);
            return kExitUsage;
        }
        // The OTA updater is told the headset's system version, which the about request reads.
        Request about;
        about.command = Command::Info;
        const Outcome info = RunOnHeadset(adb, targets.front(), about, language);
        if (!info.ok) {
            PrintLine(targets.front().address + ": " + info.text, false);
            return kExitFailed;
        }
        return StartUpdater(kOtaUpdaterName,
                            OtaUpdaterCommandLine(info.fields["system"].asString()));
    }
    std::vector<Outcome> outcomes(targets.size());
    bool allOk = true;
    RunInOrder(
        targets.size(), invocation.jobs,
        [&](size_t i) {
            outcomes[i] = RunOnHeadset(adb, targets[i], invocation.request, language);
        },
        [&](size_t i) {
            allOk = allOk && outcomes[i].ok;
            if (invocation.json) {
                PrintLine(JsonLine(targets[i].address, outcomes[i]), true);
            } else {
                PrintLine(targets[i].address + ": " + outcomes[i].text, false);
            }
        });
    return allOk ? kExitOk : kExitFailed;
}

}  // namespace

// Ctrl-C or a termination: the forwards held are removed, then the run ends with the usual
// status for the signal. The signals are taken by one thread of their own, so no other thread
// is ever interrupted inside a lock.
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
        PrintLine(parsed.text, false, parsed.exitCode == kExitOk ? stdout : stderr);
        return parsed.exitCode;
    }
    return Run(*parsed.invocation);
}
