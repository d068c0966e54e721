#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "updater_engine/update_thread.h"

namespace lumo::updater {

// Why an update run without a window did not go in.
enum class UpdateFailure {
    kNone,
    kAnotherUpdaterRunning,  // the window, or another run, holds this kind's lock
    kNoServerConfig,
    kNoAddress,
    kManifestFetchFailed,
    kManifestRefused,    // the manifest failed its publisher's signature check
    kVersionUnreadable,  // OTA: a version lacks the form versions are compared by
    kNothingNewer,
    kFolderNotEmptied,  // flash: the download folder of the last run could not be removed
    kDownloadFailed,
    kVerifyFailed,
    kPlaceFailed,
    kCancelled,
    kUnpackFailed,
    kToolMissing,     // the image brings no flashing tool, the package no script
    kToolNotStarted,  // the tool or script could not be started
    kToolFailed,      // it ended with a status other than 0
};

struct UpdateOutcome {
    UpdateFailure failure = UpdateFailure::kNone;
    // What the failure is about: the manifest's file name (download, verify, place, unpack),
    // the tool or script, the address that failed, or the versions compared.
    std::string subject;
    int exitStatus = 0;    // kToolFailed: its exit status, or 128 + the signal that ended it
    std::string lastLine;  // kToolFailed: the last line it wrote (its newest 200 bytes)
    bool Ok() const { return failure == UpdateFailure::kNone; }
};

// `line` as a reason or a terminal may show it: control characters (C1 too) and bytes that
// are not UTF-8 each become '?'.
std::string PrintableLine(const std::string& line);

// A stable name for scripts: "no_server_config", "tool_failed"...
const char* FailureCode(UpdateFailure failure);
// One English line without a final period: what went wrong.
std::string FailureText(const UpdateOutcome& outcome);

// What an update reports while it runs. Calls come from the calling thread or from the
// worker's, never two at a time for one object; the names are the manifest's.
class UpdateProgress {
  public:
    virtual ~UpdateProgress() = default;
    virtual void Totals(uint32_t /*files*/, uint32_t /*bytes*/) {}
    virtual void FileStarted(const std::string& /*name*/) {}
    // The server's content length (0: not told) and the bytes received of the current file.
    virtual void Transfer(uint32_t /*received*/, uint32_t /*contentLength*/) {}
    // Files and bytes done so far.
    virtual void FileDone(uint32_t /*files*/, uint32_t /*bytes*/) {}
    // Every file is downloaded; this one's digests are being checked.
    virtual void Verifying(const std::string& /*name*/) {}
    // A step after the downloads: "unpacking image.zip", "running nvFlash".
    virtual void Step(const std::string& /*text*/) {}
    // What the tool or script wrote, as it came.
    virtual void ToolOutput(const std::string& /*bytes*/) {}
};

// One updater's work without its window, for the command line: the same lock, manifest
// fetch and check, worker (downloads, verification, placement, resume, cache) and final step
// as the window, with the questions the window would ask answered by the caller, and every
// end reported with its reason. Unlike the window it waits for the tool or script and reports
// its exit status.
class HeadlessUpdate {
  public:
    HeadlessUpdate(CUpdateThread::Kind kind, UpdateEnvironment environment);
    ~HeadlessUpdate();
    HeadlessUpdate(const HeadlessUpdate&) = delete;
    HeadlessUpdate& operator=(const HeadlessUpdate&) = delete;

    // Takes this kind's updater lock for as long as the object lives.
    UpdateOutcome TakeLock();
    // Fetches the manifest (and checks its signature) as the window's start does; `stop`
    // (any thread) ends the fetch as failed.
    UpdateOutcome FetchManifest(const std::function<bool()>& stop = {});
    // The version the fetched OTA manifest offers.
    std::string OfferedVersion() const;
    // OTA: the package section for a headset whose system is `current` ("<current>-<offered>"),
    // or why there is none.
    UpdateOutcome PackageFor(const std::string& current, std::string& section) const;
    // Downloads and verifies the update's files (and places them, flash), reporting to
    // `progress` (may be null). `packageSection`: OTA only.
    UpdateOutcome Download(const std::string& packageSection, UpdateProgress* progress);
    // Flash: unpacks the image archive (the file the worker announced last, as the window
    // takes it) and runs the flashing tool until it ends. `serial` (may be empty) is given to the
    // tool as ANDROID_SERIAL.
    UpdateOutcome Flash(const std::string& serial, UpdateProgress* progress);
    // OTA: unpacks the package of `section`, once for every headset it is for.
    UpdateOutcome UnpackPackage(const std::string& section, UpdateProgress* progress);
    // OTA: runs the unpacked package's script for the headset `serial` (ANDROID_SERIAL) until it
    // ends. Safe to call for several headsets at once.
    UpdateOutcome RunScript(const std::string& serial, UpdateProgress* progress);
    // Asks a running download, unpacking or fetch to stop, from any thread. A tool or script
    // already started runs on; none starts after it.
    void Cancel();
    // Whether a tool or script runs now: a stop then has nothing to wait for.
    bool ToolRunning() const { return toolsRunning_ > 0; }

    const UpdateEnvironment& Environment() const { return environment_; }
    std::string ManifestPath() const;

  private:
    UpdateOutcome Unpack(const std::string& archive, const std::string& destination,
                         UpdateProgress* progress);
    // Runs `request` as RunToItsEnd does, unless a stop came first.
    UpdateOutcome RunTool(platform::SpawnRequest request, const std::string& name,
                          UpdateProgress* progress);

    CUpdateThread::Kind kind_;
    UpdateEnvironment environment_;
    std::unique_ptr<platform::SingleInstanceLock> lock_;
    std::atomic<bool> cancelled_{false};
    std::atomic<int> toolsRunning_{0};
    std::mutex workerMutex_;
    CUpdateThread* worker_ = nullptr;  // while Download runs
    std::string lastAnnounced_;        // the last file the worker announced
};

}  // namespace lumo::updater
