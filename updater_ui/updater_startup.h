#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/single_instance.h"
#include "updater_engine/manifest_fetch.h"
#include "updater_engine/update_texts.h"
#include "updater_engine/update_thread.h"

class QApplication;

namespace lumo::updater_ui {

// The text of `key` in the language chosen for this run, for the screen.
QString UpdateUiText(updater::TextKey key);

// Unpacks `archive` below `destination` (ZWZipExtract's contract), stopping early once
// `cancel` is true.
using UnpackFunction = std::function<int(const std::string& archive, const std::string& destination,
                                         const std::atomic<bool>& cancel)>;

// What a run of an updater may be given instead of the real machine: tests pass their own
// program folder, language, downloader waits and process terminator.
struct UpdaterOptions {
    std::string appDirectory;            // empty: this program's folder
    std::optional<uint16_t> languageId;  // empty: the system's default language
    std::optional<updater::DownloadOptions> download;
    std::optional<updater::DigestOptions> digest;
    std::chrono::milliseconds cancelWait{1000};
    // Unpacks the final step's archive; null: ZWZipExtract. Tests hold the unpacking here.
    UnpackFunction unpack;
    // The clock, in milliseconds, by which the flashing tool's output is handed to the window;
    // null: the system tick count. Tests move it by hand.
    std::function<uint64_t()> outputTickMs;
};

// An updater's exit status tells the program that started it whether an update went in, so
// that it knows whether to look at the headset's version afterwards: 0 once the final step
// has installed it, 1 for every other end (another copy runs, nothing newer or a failed
// check, a refusal, a cancel, a failed step, a window closed before the end).
inline constexpr int kExitInstalled = 0;
inline constexpr int kExitNothingInstalled = 1;

// The worker's environment for this run: the real one with the options applied.
updater::UpdateEnvironment EnvironmentFor(const UpdaterOptions& options);

// Takes the per-user lock `mutexName`; true when another copy holds it. The lock is kept
// in `held` for the rest of the process. A lock that cannot be made at all lets the
// program run unguarded.
bool IsAnotherInstanceRunning(const std::string& mutexName,
                              std::unique_ptr<platform::SingleInstanceLock>& held);

// The application object of an updater: the one already there (tests), else a new one
// with the program's name, icon and dialog font, which is given no argument but the
// program's name. Termination signals close the windows.
std::unique_ptr<QApplication> MakeApplication(int argc, char** argv, const QString& name);

using updater::kManifestDeadline;
using updater::ManifestFetch;

// updater::FetchManifest for a window: events are handled while the fetch runs, and a
// termination signal stops it.
ManifestFetch FetchManifest(
    const updater::UpdateEnvironment& environment, const char* manifestName,
    const std::function<std::string(const updater::UpdateServerConfig&)>& addressOf,
    const std::function<void()>& beforeFetch = {},
    std::chrono::milliseconds deadline = kManifestDeadline);

// Says in a box why the update cannot go on after `fetch` of the manifest `manifestName`: the
// missing server configuration under the program's title, a failed or untrusted fetch under
// `failureCaption`. True, without a box, when the update goes on.
bool ReportManifestFetch(ManifestFetch fetch, const char* manifestName,
                         const QString& failureCaption);

}  // namespace lumo::updater_ui
