/*
 * Runs one update, flash or OTA, from manifest to finished tool, and hands each step's end back as
 * an UpdateOutcome value. A caller takes the lock, fetches the manifest, downloads, and then
 * either flashes the image or, for OTA, unpacks the package and runs its script; OTA also needs
 * PackageFor before the download to name the section. The steps meet in the files below the app
 * directory and in lastAnnounced_, which Download leaves for Flash. Cancel may come from another
 * thread, so cancelled_, worker_ and the start of a tool are tied together by workerMutex_.
 */
#include "updater_engine/headless_update.h"

#include <filesystem>

#include "platform/process.h"
#include "updater_engine/file_placement.h"
#include "updater_engine/final_steps.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/manifest_fetch.h"
#include "updater_engine/ota_version.h"
#include "updater_engine/update_config.h"
#include "updater_engine/zip_extract.h"

namespace lumo::updater {

namespace fs = std::filesystem;

namespace {

// Turns the worker's notifications into progress and keeps what went wrong.
class WorkerReport : public UpdateNotifyWindow {
  public:
    // `progress` may be null and is not owned; it has to outlive the report.
    explicit WorkerReport(UpdateProgress* progress) : progress_(progress) {}

    // Counts and the announced name are stored before progress_ is tested, because Download needs
    // lastAnnounced even when nobody listens. An error code only records its reason here; stopping
    // is left to the worker.
    void OnUpdateNotify(UpdateNotify code, const UpdateNotifyPayload& payload) override {
        switch (code) {
            case UpdateNotify::Totals:
                files_ = payload.totals->files;
                filesDone_ = 0;
                if (progress_ != nullptr)
                    progress_->Totals(payload.totals->files, payload.totals->bytes);
                break;
            case UpdateNotify::FileDownloaded:
                // The payload carries the running total, not an increment, so it is assigned. With
                // 3 files, the third notice sets 3, and the next name announced goes to Verifying
                // instead of FileStarted.
                filesDone_ = payload.totals->files;
                if (progress_ != nullptr)
                    progress_->FileDone(payload.totals->files, payload.totals->bytes);
                break;
            case UpdateNotify::Progress:
                if (progress_ != nullptr)
                    progress_->Transfer(payload.progress->received,
                                        payload.progress->contentLength);
                break;
            case UpdateNotify::CurrentFile:
                lastAnnounced = *payload.fileName;
                if (progress_ == nullptr) break;
                // Once every file is in, a file announced is one being checked.
                if (filesDone_ >= files_) {
                    progress_->Verifying(*payload.fileName);
                } else {
                    progress_->FileStarted(*payload.fileName);
                }
                break;
            case UpdateNotify::DownloadError:
                Fail(UpdateFailure::kDownloadFailed, *payload.fileName);
                break;
            case UpdateNotify::VerifyError:
                Fail(UpdateFailure::kVerifyFailed, *payload.fileName);
                break;
            case UpdateNotify::PlaceError:
                Fail(UpdateFailure::kPlaceFailed, *payload.fileName);
                break;
            case UpdateNotify::Finished:
                break;
        }
    }
    // The worker's one box: the last run's download folder could not be removed.
    void ShowUpdateMessage(const std::string&, const std::string&) override {
        // The subject stays empty because FailureText has a fixed sentence for this failure.
        Fail(UpdateFailure::kFolderNotEmptied, "");
    }

    // Stays Ok until the first error notice. Download looks at it only when the worker did not
    // finish and no cancel explains that.
    UpdateOutcome outcome;
    std::string lastAnnounced;

  private:
    void Fail(UpdateFailure failure, const std::string& subject) {
        if (!outcome.Ok()) return;  // the first reason is the one
        outcome.failure = failure;
        outcome.subject = subject;
    }
    UpdateProgress* progress_;
    uint32_t files_ = 0;
    uint32_t filesDone_ = 0;
};

// Leaves exitStatus and lastLine at their defaults; RunToItsEnd fills them in itself for a tool
// that failed.
UpdateOutcome Failure(UpdateFailure failure, std::string subject) {
    UpdateOutcome outcome;
    outcome.failure = failure;
    outcome.subject = std::move(subject);
    return outcome;
}

}  // namespace

// Walks the bytes once, decoding each multi-byte character to its code point to judge it, but
// copying the original bytes when it passes. The result is never longer than the input, since a
// '?' stands for one or more bytes.
std::string PrintableLine(const std::string& line) {
    std::string shown;
    for (size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            // Tab and line ends count as control characters too, so the result is always a single
            // line.
            shown.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
            ++i;
            continue;
        }
        // Only the shortest form of a character up to U+10FFFF that is no surrogate is UTF-8;
        // anything else would make the JSON lines that carry the reason unreadable.
        const size_t length = c >= 0xF0 && c < 0xF5   ? 4
                              : c >= 0xE0 && c < 0xF0 ? 3
                              : c >= 0xC2 && c < 0xE0 ? 2
                                                      : 0;
        // The size test comes first so that the loop below cannot read past the end; a character
        // cut off by the end of the line is not whole.
        bool whole = length != 0 && i + length <= line.size();
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. E2 82 AC starts as 2, becomes 0x82 and then 0x20AC. For length 0
        // the value is meaningless, but `whole` is already false.
        uint32_t point = c & (0x7F >> length);
        for (size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(line[i + k]);
            whole = (next & 0xC0) == 0x80;
            point = point << 6 | (next & 0x3F);
        }
        // The smallest code point that needs this many bytes. E0 9F BF decodes to 0x7FF, below
        // 0x800, so it is an overlong form and refused.
        const uint32_t least = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
        whole = whole && point >= least && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
        // The C1 controls are control characters too: a terminal obeys some of them.
        if (!whole || point < 0xA0) {
            shown.push_back('?');
            // A well-formed C1 control is passed over as a unit and gives one '?'. After a
            // malformed start only one byte is skipped, so that the next can begin a character of
            // its own: E2 41 gives "?A", not a lost 'A'.
            i += whole ? length : 1;
            continue;
        }
        shown.append(line, i, length);
        i += length;
    }
    return shown;
}

namespace {

// Runs `request` until it ends, handing what it writes to `progress`. Its output goes into a
// file that is followed, and it is a process group of its own, so the tool runs to its end
// even when we are ended meanwhile, by a Ctrl-C at the terminal too.
UpdateOutcome RunToItsEnd(platform::SpawnRequest request, const std::string& name,
                          UpdateProgress* progress) {
    request.input = platform::ChildInput::Null;
    request.output = platform::ChildOutput::File;
    request.ownProcessGroup = true;
    if (progress != nullptr) progress->Step("running " + name);
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(request);
    if (!child) return Failure(UpdateFailure::kToolNotStarted, name);
    // The length of the reported last line in bytes. The buffer below may grow to four times this
    // before it is trimmed, so that trimming is rare.
    constexpr size_t kKeptLine = 200;
    std::string line;      // the line being written
    std::string lastLine;  // the last one that held something
    for (;;) {
        std::string bytes;
        if (child->Read(bytes, 4096) != platform::ChildProcess::ReadStatus::Data) break;
        if (progress != nullptr) progress->ToolOutput(bytes);
        for (const char c : bytes) {
            // A carriage return ends a line as well, so a progress display redrawn in place leaves
            // just its newest state. Empty lines do not replace lastLine: "done\r\n\n" still
            // reports "done".
            if (c == '\n' || c == '\r') {
                if (!line.empty()) lastLine = std::move(line);
                line.clear();
            } else if (line.size() < 4 * kKeptLine) {
                line.push_back(c);
            } else {
                // At 800 bytes the oldest 600 go and the newest 200 stay, so output without line
                // ends cannot grow the buffer, while the part that may be reported is always
                // there.
                line.erase(0, 3 * kKeptLine);
                line.push_back(c);
            }
        }
    }
    // The last output may lack a line end; it still counts as the last line.
    if (!line.empty()) lastLine = std::move(line);
    // Cut before PrintableLine runs: the cut may fall inside a character, and its leftover bytes
    // then become '?' instead of broken UTF-8.
    if (lastLine.size() > kKeptLine) lastLine.erase(0, lastLine.size() - kKeptLine);
    lastLine = PrintableLine(lastLine);
    // Waits only once the output has ended. The status alone decides; on success the kept line is
    // dropped.
    const int status = child->Wait();
    if (status != 0) {
        UpdateOutcome failed = Failure(UpdateFailure::kToolFailed, name);
        failed.exitStatus = status;
        failed.lastLine = std::move(lastLine);
        return failed;
    }
    return {};
}

}  // namespace

// There is no default case, so a compiler that checks enum switches can point out a missing value.
// A new UpdateFailure needs a case here and in FailureText, or it shows as "unknown" and "?".
const char* FailureCode(UpdateFailure failure) {
    switch (failure) {
        case UpdateFailure::kNone:
            return "none";
        case UpdateFailure::kAnotherUpdaterRunning:
            return "updater_running";
        case UpdateFailure::kNoServerConfig:
            return "no_server_config";
        case UpdateFailure::kNoAddress:
            return "no_address";
        case UpdateFailure::kManifestFetchFailed:
            return "manifest_fetch_failed";
        case UpdateFailure::kManifestRefused:
            return "manifest_refused";
        case UpdateFailure::kVersionUnreadable:
            return "version_unreadable";
        case UpdateFailure::kNothingNewer:
            return "nothing_newer";
        case UpdateFailure::kFolderNotEmptied:
            return "folder_not_emptied";
        case UpdateFailure::kDownloadFailed:
            return "download_failed";
        case UpdateFailure::kVerifyFailed:
            return "verify_failed";
        case UpdateFailure::kPlaceFailed:
            return "place_failed";
        case UpdateFailure::kCancelled:
            return "cancelled";
        case UpdateFailure::kUnpackFailed:
            return "unpack_failed";
        case UpdateFailure::kToolMissing:
            return "tool_missing";
        case UpdateFailure::kToolNotStarted:
            return "tool_not_started";
        case UpdateFailure::kToolFailed:
            return "tool_failed";
    }
    return "unknown";
}

// What the subject means depends on the failure: a folder for kNoServerConfig, a configuration
// section for kNoAddress, a ready-made sentence part for kNothingNewer. Whoever creates a failure
// must fill it to fit the sentence here.
std::string FailureText(const UpdateOutcome& outcome) {
    const std::string& subject = outcome.subject;
    switch (outcome.failure) {
        case UpdateFailure::kNone:
            return "updated";
        case UpdateFailure::kAnotherUpdaterRunning:
            return "another update of this kind is running";
        case UpdateFailure::kNoServerConfig:
            return std::string("no ") + UpdateServerConfig::kFileName + " in " + subject;
        case UpdateFailure::kNoAddress:
            return std::string(UpdateServerConfig::kFileName) + " gives no address in [" + subject +
                   "] URL";
        case UpdateFailure::kManifestFetchFailed:
            return "the update server did not give " + subject;
        case UpdateFailure::kManifestRefused:
            return subject + " failed its publisher's signature check";
        case UpdateFailure::kVersionUnreadable:
            return "the versions cannot be compared (" + subject + ")";
        case UpdateFailure::kNothingNewer:
            return "nothing newer: " + subject;
        case UpdateFailure::kFolderNotEmptied:
            return "the last update's download folder could not be removed";
        case UpdateFailure::kDownloadFailed:
            return subject + " could not be downloaded";
        case UpdateFailure::kVerifyFailed:
            return subject + " failed its size or digest check";
        case UpdateFailure::kPlaceFailed:
            return subject + " could not be put in place";
        case UpdateFailure::kCancelled:
            return "cancelled";
        case UpdateFailure::kUnpackFailed:
            return subject + " could not be unpacked";
        case UpdateFailure::kToolMissing:
            return "the update brings no " + subject;
        case UpdateFailure::kToolNotStarted:
            return subject + " could not be started";
        case UpdateFailure::kToolFailed:
            // A tool with status 3 and last line "no device" gives "<tool> ended with status 3: no
            // device"; without a last line the colon goes too.
            return subject + " ended with status " + std::to_string(outcome.exitStatus) +
                   (outcome.lastLine.empty() ? std::string() : ": " + outcome.lastLine);
    }
    return "?";
}

HeadlessUpdate::HeadlessUpdate(CUpdateThread::Kind kind, UpdateEnvironment environment)
    : kind_(kind), environment_(std::move(environment)) {}

HeadlessUpdate::~HeadlessUpdate() = default;

// The parts are joined without a separator, so one has to come with the directory or the name.
std::string HeadlessUpdate::ManifestPath() const {
    return environment_.appDirectory +
           (kind_ == CUpdateThread::Kind::Flash ? kFlashManifestName : kOtaManifestName);
}

// The other methods do not look at the lock, so the caller must take it before fetching or
// downloading into the shared folders.
UpdateOutcome HeadlessUpdate::TakeLock() {
    platform::SingleInstanceLock::Outcome outcome;
    lock_ = platform::SingleInstanceLock::Acquire(
        kind_ == CUpdateThread::Kind::Flash ? kFlashUpdaterMutexName : kOtaUpdaterMutexName,
        outcome);
    if (outcome == platform::SingleInstanceLock::Outcome::HeldElsewhere)
        return Failure(UpdateFailure::kAnotherUpdaterRunning, "");
    return {};
}

UpdateOutcome HeadlessUpdate::FetchManifest(const std::function<bool()>& stop) {
    const bool flash = kind_ == CUpdateThread::Kind::Flash;
    const char* manifestName = flash ? kFlashManifestName : kOtaManifestName;
    FetchWatch watch;
    // Either source ends the fetch. An empty `stop` is tested first, since calling an empty
    // std::function throws. The lambda refers to the caller's `stop`, so the watch must not
    // outlive this call.
    watch.stopRequested = [this, &stop] { return cancelled_.load() || (stop && stop()); };
    // The qualifier is needed: this method's own name hides the free function.
    const ManifestFetch fetch = updater::FetchManifest(
        environment_, manifestName,
        [flash](const UpdateServerConfig& config) {
            return flash ? config.FlashManifestUrl() : config.OtaManifestUrl();
        },
        [this, flash] {
            // As the window's start.
            if (flash) EndLeftoverFlashTool(environment_.appDirectory);
        },
        watch);
    switch (fetch) {
        case ManifestFetch::NoServerConfig:
            // Named where the user would put it: beside the programs.
            return Failure(UpdateFailure::kNoServerConfig, environment_.programDirectory.empty()
                                                               ? environment_.appDirectory
                                                               : environment_.programDirectory);
        case ManifestFetch::NoAddress:
            // The subject is the section that FailureText puts in brackets, as in "[URLOTA] URL".
            return Failure(UpdateFailure::kNoAddress, flash ? "URL" : "URLOTA");
        case ManifestFetch::Failed:
            // Only Cancel yields kCancelled; a fetch ended through the caller's `stop` is reported
            // as a failed fetch.
            return Failure(
                cancelled_ ? UpdateFailure::kCancelled : UpdateFailure::kManifestFetchFailed,
                manifestName);
        case ManifestFetch::Untrusted:
            return Failure(UpdateFailure::kManifestRefused, manifestName);
        case ManifestFetch::Fetched:
            break;
    }
    return {};
}

// Builds the manifest from its path at each call and keeps nothing, so it reflects the file
// FetchManifest left there last.
std::string HeadlessUpdate::OfferedVersion() const {
    return UpdateManifest(ManifestPath()).OfferedVersion();
}

// `section` is written only when the offered version is newer: "A" and "B" give "A-B". In the
// other cases it keeps its old value.
UpdateOutcome HeadlessUpdate::PackageFor(const std::string& current, std::string& section) const {
    const std::string offered = OfferedVersion();
    switch (CompareVersions(current, offered)) {
        case VersionOrder::Newer:
            section = current + "-" + offered;
            return {};
        case VersionOrder::NotNewer:
            return Failure(UpdateFailure::kNothingNewer,
                           "the server offers " + offered + " for " + current);
        case VersionOrder::NoResult:
            break;
    }
    return Failure(UpdateFailure::kVersionUnreadable, "'" + current + "' and '" + offered + "'");
}

UpdateOutcome HeadlessUpdate::Download(const std::string& packageSection,
                                       UpdateProgress* progress) {
    WorkerReport report(progress);
    CUpdateThread worker(kind_, environment_);
    worker.manifestPath = ManifestPath();
    worker.packageSection = packageSection;
    worker.notifyWindow = &report;
    {
        // Testing the flag and publishing the worker under one lock leaves no gap: a Cancel either
        // came before and nothing starts, or it finds worker_ and stops it.
        std::lock_guard lock(workerMutex_);
        if (cancelled_) return Failure(UpdateFailure::kCancelled, "");
        worker_ = &worker;
    }
    const int finished = worker.Run();
    {
        // Cancel calls ExitInstance with this lock held, so once worker_ is null here, no other
        // thread can reach the local worker as it is destroyed.
        std::lock_guard lock(workerMutex_);
        worker_ = nullptr;
    }
    lastAnnounced_ = report.lastAnnounced;
    // A result of 1 is not enough, because DownloadToFile reports a stopped download as complete.
    // For the same reason a cancel is ruled out before the report's reason is considered.
    if (finished == 1 && !cancelled_) return {};
    if (cancelled_) return Failure(UpdateFailure::kCancelled, "");
    if (!report.outcome.Ok()) return report.outcome;
    return Failure(UpdateFailure::kDownloadFailed, ManifestPath());
}

UpdateOutcome HeadlessUpdate::Unpack(const std::string& archive, const std::string& destination,
                                     UpdateProgress* progress) {
    const std::string name = fs::path(archive).filename().string();
    if (progress != nullptr) progress->Step("unpacking " + name);
    if (cancelled_) return Failure(UpdateFailure::kCancelled, "");
    // 0 means failure. The extraction gets the flag itself so that it can be stopped midway; the
    // flag is read again afterwards to tell a stop from a bad archive.
    if (ZWZipExtract(archive, destination, &cancelled_) == 0) {
        return Failure(cancelled_ ? UpdateFailure::kCancelled : UpdateFailure::kUnpackFailed, name);
    }
    return {};
}

UpdateOutcome HeadlessUpdate::RunTool(platform::SpawnRequest request, const std::string& name,
                                      UpdateProgress* progress) {
    {
        // Under the lock a stop takes, so that a stop either comes first or finds it running.
        std::lock_guard lock(workerMutex_);
        if (cancelled_) return Failure(UpdateFailure::kCancelled, "");
        // A counter, not a flag, because scripts for several headsets may run at once. The lock is
        // released before the tool runs, so neither Cancel nor a second script waits for it.
        ++toolsRunning_;
    }
    UpdateOutcome ran = RunToItsEnd(std::move(request), name, progress);
    --toolsRunning_;
    return ran;
}

UpdateOutcome HeadlessUpdate::Flash(const std::string& serial, UpdateProgress* progress) {
    const std::string archive = environment_.appDirectory + kDownloadFolder + "/" + lastAnnounced_;
    std::error_code error;
    // Download must have run on this same object. An empty name would make the path the folder
    // itself, and symlink_status does not follow links, so a link in the archive's place is
    // refused. The error code keeps a missing file from throwing.
    if (lastAnnounced_.empty() || !fs::is_regular_file(fs::symlink_status(archive, error)))
        return Failure(UpdateFailure::kUnpackFailed, lastAnnounced_);
    UpdateOutcome unpacked = Unpack(archive, environment_.appDirectory + kDownloadFolder, progress);
    if (!unpacked.Ok()) return unpacked;
    const std::string toolFolder = FlashToolFolder(environment_.appDirectory, lastAnnounced_);
    if (!fs::exists(toolFolder + "/" + kFlashToolName, error))
        return Failure(UpdateFailure::kToolMissing, kFlashToolName);
    platform::SpawnRequest request = FlashToolStart(toolFolder);
    // adb takes the device to talk to from ANDROID_SERIAL. With no serial given the setting is
    // left out rather than set empty.
    if (!serial.empty()) request.settings.push_back("ANDROID_SERIAL=" + serial);
    return RunTool(std::move(request), kFlashToolName, progress);
}

UpdateOutcome HeadlessUpdate::UnpackPackage(const std::string& section, UpdateProgress* progress) {
    const std::string package =
        OtaPackagePath(environment_.appDirectory, UpdateManifest(ManifestPath()), section);
    if (package.empty()) return Failure(UpdateFailure::kUnpackFailed, section);
    // Must come before unpacking: a script left by an earlier package would otherwise satisfy the
    // check below when this package brings none.
    RemoveOldOtaScript(environment_.appDirectory);
    UpdateOutcome unpacked =
        Unpack(package, environment_.appDirectory + kOtaDownloadFolder + "/", progress);
    if (!unpacked.Ok()) return unpacked;
    if (OtaScriptPath(environment_.appDirectory).empty())
        return Failure(UpdateFailure::kToolMissing, kOtaScriptName);
    return {};
}

// Needs UnpackPackage first, and finds the script by its path again rather than from a member.
// Each call builds its own request, so calls running side by side share only what RunTool guards.
UpdateOutcome HeadlessUpdate::RunScript(const std::string& serial, UpdateProgress* progress) {
    const std::string script = OtaScriptPath(environment_.appDirectory);
    if (script.empty()) return Failure(UpdateFailure::kToolMissing, kOtaScriptName);
    platform::SpawnRequest request = OtaScriptStart(script);
    request.settings.push_back("ANDROID_SERIAL=" + serial);
    return RunTool(std::move(request), kOtaScriptName, progress);
}

// Nothing sets cancelled_ back, so the object is spent afterwards: later downloads, unpackings and
// tools end as kCancelled.
void HeadlessUpdate::Cancel() {
    std::lock_guard lock(workerMutex_);
    cancelled_ = true;
    // This flag belongs to the whole process, not to this object, so it ends other downloads
    // running in it as well.
    downloadStopRequested = 1;
    if (worker_ != nullptr) worker_->ExitInstance();
}

}  // namespace lumo::updater
