/*
 * Carries out the two kinds of update through a HeadlessUpdate and turns what it returns into
 * results and an exit status. Both take the lock first, then fetch the manifest, and a failure in
 * either step ends the run with one message. The OTA path then reads the headsets' versions in
 * parallel, groups the headsets by package, prepares each package once and runs its script for the
 * group's members. The flash path downloads and then flashes a single headset. The update at work
 * is registered in one shared record, through which StopRunningUpdate reaches it from another
 * thread.
 */
#include "lumoctl/update_command.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "lumoctl/update_progress.h"
#include "platform/tick_count.h"
#include "updater_engine/headless_update.h"

namespace lumo::ctl {

namespace {

using updater::HeadlessUpdate;
using updater::UpdateOutcome;

// The update that runs now, for a termination signal to stop.
struct Running {
    // Guards `update`; holding it also keeps the registered object alive, since RunningUpdate must
    // take it to unregister.
    std::mutex mutex;
    std::condition_variable ended;
    // Null while no update is registered. There is room for one, so two must not run at once in
    // the process.
    HeadlessUpdate* update = nullptr;
};

Running& TheRunning() {
    static Running& running = *new Running;  // never destroyed: the signal thread may use it
    return running;
}

// Registers `update` as the one a signal stops, for as long as it lives.
class RunningUpdate {
  public:
    // Declare it after the update it registers: locals are destroyed in reverse order, so the
    // pointer is cleared before the update itself goes.
    explicit RunningUpdate(HeadlessUpdate& update) {
        std::lock_guard lock(TheRunning().mutex);
        TheRunning().update = &update;
    }
    ~RunningUpdate() {
        std::lock_guard lock(TheRunning().mutex);
        TheRunning().update = nullptr;
        // Wakes a StopRunningUpdate that is waiting for the pointer to become null.
        TheRunning().ended.notify_all();
    }
    // A copy's destructor would clear the pointer while the update still runs.
    RunningUpdate(const RunningUpdate&) = delete;
    RunningUpdate& operator=(const RunningUpdate&) = delete;
};

UpdateProgressReport ProgressFor(Report& report, const UpdateSetup& setup, std::string prefix) {
    // The callback keeps a reference to `report`, which must therefore outlive the progress
    // object.
    return UpdateProgressReport([&report](const std::string& text) { report.Progress(text); },
                                setup.terminal, std::move(prefix), platform::TickCountMs);
}

Outcome UpdateFailed(const UpdateOutcome& outcome, const char* kind) {
    Outcome failed;
    failed.errorCode = updater::FailureCode(outcome.failure);
    failed.text = updater::FailureText(outcome);
    failed.fields["update"] = kind;
    // Only a failure of the tool itself carries an exit status; for other failures the member is
    // left out.
    if (outcome.failure == updater::UpdateFailure::kToolFailed)
        failed.fields["exit_status"] = outcome.exitStatus;
    return failed;
}

// `result`, whose versions were read, becomes the failure `outcome`, keeping them.
void FailKeepingVersions(Outcome& result, const UpdateOutcome& outcome) {
    // Copied first, because the next line replaces the whole result, its fields included.
    const Json::Value fields = result.fields;
    result = UpdateFailed(outcome, "ota");
    result.fields["from"] = fields["from"];
    result.fields["to"] = fields["to"];
}

// A failure before any headset's own work: said once, for the whole run.
int RunFailed(Report& report, const UpdateOutcome& outcome) {
    report.RunFailure(updater::FailureCode(outcome.failure), updater::FailureText(outcome));
    return kExitFailed;
}

}  // namespace

int RunOtaUpdate(const AdbBridge& adb, const std::vector<Target>& targets, const Request& request,
                 const UpdateSetup& setup, Report& report) {
    HeadlessUpdate update(updater::CUpdateThread::Kind::Ota, setup.environment);
    // Registered before the lock and the manifest, so that a signal can cancel from the first step
    // on.
    const RunningUpdate running(update);
    if (UpdateOutcome locked = update.TakeLock(); !locked.Ok()) return RunFailed(report, locked);
    if (UpdateOutcome fetched = update.FetchManifest(); !fetched.Ok())
        return RunFailed(report, fetched);
    const std::string offered = update.OfferedVersion();

    // Each headset's system version, which names the package it needs.
    std::vector<Outcome> results(targets.size());
    // The package's section for each headset. It stays empty where the version could not be read,
    // and the grouping below skips such a headset.
    std::vector<std::string> sections(targets.size());
    // A copy with only the command changed, so the user's answer wait holds for the version query
    // too.
    Request about = request;
    about.command = Command::Info;
    RunInOrder(
        targets.size(), setup.jobs,
        [&](size_t i) {
            // Each call writes only to its own index of `results` and `sections`, both sized
            // beforehand, so the parallel calls need no lock here.
            Outcome info = RunOnHeadset(adb, targets[i], about, setup.ruleFile);
            if (!info.ok) {
                info.fields["update"] = "ota";
                // Keeps the query's own error code and text, as a plain `info` would have given
                // them.
                results[i] = std::move(info);
                return;
            }
            const std::string current = info.fields["system"].asString();
            const UpdateOutcome newer = update.PackageFor(current, sections[i]);
            // A fresh Outcome has `ok` false, so the headset counts as not updated until its
            // script has succeeded.
            results[i] = newer.Ok() ? Outcome{} : UpdateFailed(newer, "ota");
            results[i].fields["update"] = "ota";
            results[i].fields["from"] = current;
            results[i].fields["to"] = offered;
        },
        [](size_t) {});

    // The headsets by package, in the order of the first that needs each.
    std::vector<std::pair<std::string, std::vector<size_t>>> groups;
    // With sections A, B, A the groups become A with headsets 0 and 2, then B with headset 1.
    for (size_t i = 0; i < targets.size(); ++i) {
        if (sections[i].empty()) continue;
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& each) { return each.first == sections[i]; });
        if (group == groups.end()) {
            groups.push_back({sections[i], {}});
            // Found anew, since push_back may have moved the elements and left the old iterator
            // invalid.
            group = groups.end() - 1;
        }
        group->second.push_back(i);
    }
    for (const auto& [section, members] : groups) {
        report.Note("updating " + std::to_string(members.size()) +
                    (members.size() == 1 ? " headset" : " headsets") + " from " +
                    results[members.front()].fields["from"].asString() + " to " + offered);
        UpdateProgressReport progress = ProgressFor(report, setup, "");
        UpdateOutcome prepared = update.Download(section, &progress);
        // Unpacked only after a good download; `prepared` then holds whichever step failed first.
        if (prepared.Ok()) prepared = update.UnpackPackage(section, &progress);
        progress.Finish();
        if (!prepared.Ok()) {
            // One failed package fails all headsets that need it, and the loop goes on with the
            // next package.
            for (const size_t i : members) FailKeepingVersions(results[i], prepared);
            continue;
        }
        RunInOrder(
            members.size(), setup.jobs,
            [&](size_t k) {
                const size_t i = members[k];
                // One progress object per headset, so that half-read tool lines of parallel
                // scripts stay apart; the address as prefix tells their lines from one another.
                UpdateProgressReport scriptProgress =
                    ProgressFor(report, setup, targets[i].address + ": ");
                const UpdateOutcome ran = update.RunScript(targets[i].address, &scriptProgress);
                scriptProgress.Finish();
                Outcome& result = results[i];
                if (ran.Ok()) {
                    result.ok = true;
                    result.text =
                        "updated from " + result.fields["from"].asString() + " to " + offered;
                } else {
                    FailKeepingVersions(result, ran);
                }
            },
            [](size_t) {});
    }

    // Reported only now, in the order of `targets`, whatever order the groups ran in. One failed
    // headset makes the exit status kExitFailed.
    bool allOk = true;
    for (size_t i = 0; i < targets.size(); ++i) {
        allOk = allOk && results[i].ok;
        report.Result(targets[i].address, results[i]);
    }
    return allOk ? kExitOk : kExitFailed;
}

int RunFlashUpdate(const std::string& serial, const UpdateSetup& setup, Report& report) {
    HeadlessUpdate update(updater::CUpdateThread::Kind::Flash, setup.environment);
    const RunningUpdate running(update);
    if (UpdateOutcome locked = update.TakeLock(); !locked.Ok()) return RunFailed(report, locked);
    if (UpdateOutcome fetched = update.FetchManifest(); !fetched.Ok())
        return RunFailed(report, fetched);
    UpdateProgressReport progress = ProgressFor(report, setup, serial.empty() ? "" : serial + ": ");
    UpdateOutcome flashed = update.Download("", &progress);
    if (flashed.Ok()) {
        report.Note(
            "switch the headset off, then hold its Update and power buttons: the flash starts when "
            "it is in recovery mode");
        // Reached only with the download complete, so the user is not asked to enter recovery mode
        // for nothing.
        flashed = update.Flash(serial, &progress);
    }
    progress.Finish();
    Outcome result;
    if (flashed.Ok()) {
        result.ok = true;
        result.text = "system flashed";
        result.fields["update"] = "flash";
    } else {
        result = UpdateFailed(flashed, "flash");
    }
    // With an empty `serial` the human line has no address prefix and the JSON has no "device"
    // member.
    report.Result(serial, result);
    return flashed.Ok() ? kExitOk : kExitFailed;
}

void StopRunningUpdate(std::chrono::milliseconds wait) {
    std::unique_lock lock(TheRunning().mutex);
    if (TheRunning().update == nullptr) return;
    // Called under the mutex, so the update cannot be unregistered and destroyed during the call.
    TheRunning().update->Cancel();
    // A download or unpacking is waited for, so that it stops cleanly; a tool or script that
    // runs goes on without us, so there is nothing to wait for.
    TheRunning().ended.wait_for(lock, wait, [] {
        // Waiting releases the mutex, which lets the RunningUpdate destructor clear the pointer
        // and notify.
        return TheRunning().update == nullptr || TheRunning().update->ToolRunning();
    });
}

}  // namespace lumo::ctl
