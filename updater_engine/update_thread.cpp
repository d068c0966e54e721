#include "updater_engine/update_thread.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/app_directory.h"
#include "platform/system_language.h"
#include "updater_engine/file_copy.h"
#include "updater_engine/folder_tree.h"
#include "updater_engine/manifest_trust.h"
#include "updater_engine/part_store.h"
#include "updater_engine/work_folder.h"

namespace lumo::updater {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDeleteFolderFailed = "删除文件夹以及文件失败!";

std::string OwnExecutableName() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).filename().string();
}

}  // namespace

UpdateEnvironment UpdateEnvironment::ForThisProgram() {
    return ForProgramFolder(platform::GetAppDirectory());
}

UpdateEnvironment UpdateEnvironment::ForProgramFolder(const std::string& programDirectory) {
    UpdateEnvironment environment;
    environment.programDirectory = programDirectory;
    environment.appDirectory = WorkFolderFor(programDirectory);
    environment.languageId = platform::GetSystemDefaultLangID();
    environment.ownExecutableName = OwnExecutableName();
    return environment;
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

CUpdateThread::CUpdateThread(Kind kind, UpdateEnvironment environment)
    : kind_(kind), environment_(std::move(environment)) {}

CUpdateThread::~CUpdateThread() = default;

std::shared_future<void> CUpdateThread::CreateThread() {
    std::promise<void> ended;
    std::shared_future<void> endedFuture = ended.get_future().share();
    try {
        std::thread([this, ended = std::move(ended)]() mutable {
            Run();
            delete this;
            ended.set_value();
        }).detach();
        return endedFuture;
    } catch (const std::system_error&) {
        return {};
    }
}

std::string CUpdateThread::DownloadFolder() const {
    return environment_.appDirectory +
           (kind_ == Kind::Flash ? kDownloadFolder : kOtaDownloadFolder);
}

std::string CUpdateThread::LocalPathOf(const std::string& name) const {
    if (!IsPlainFileName(name)) return {};
    // A link where the download folder goes would carry every file elsewhere: no file has a
    // place then, and its download fails.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(DownloadFolder(), ec))) return {};
    return DownloadFolder() + "/" + name;
}

void CUpdateThread::Notify(UpdateNotify code, const UpdateNotifyPayload& payload) {
    if (notifyWindow != nullptr) notifyWindow->OnUpdateNotify(code, payload);
}

void CUpdateThread::NotifyName(UpdateNotify code, const std::string& name) {
    UpdateNotifyPayload payload;
    payload.fileName = &name;
    Notify(code, payload);
}

void CUpdateThread::NotifyFinished(int finished) {
    UpdateNotifyPayload payload;
    payload.finished = finished;
    Notify(UpdateNotify::Finished, payload);
}

int CUpdateThread::Run() {
    const int result = RunUpdate();
    NotifyFinished(result != 0 ? 1 : 0);
    return result != 0 ? 1 : 0;
}

int CUpdateThread::RunUpdate() {
    if (manifestPath.empty()) return 0;
    const UpdateManifest manifest(manifestPath);
    manifest_ = &manifest;
    // A key named means the start-up check took the manifest only with its publisher's signature
    // (and [Trust] lines without a key that is read had it refused).
    const PublisherKeys publisher = ReadPublisherKeys(environment_.TrustedConfigPath());
    signedManifest_ = !publisher.keys.empty();
    requireSha256_ = publisher.Named();
    ForgetAbandonedPartialDownloads();
    if (environment_.cacheLimitBytes > 0) {
        cache_ = VerifiedCache::ForThisUser(environment_.cacheLimitBytes);
        cache_.freeSpace = environment_.freeSpace;
        cache_.cancelled = [this] { return Cancelled(); };
    }
    const int result = kind_ == Kind::Flash ? RunFlashUpdate() : RunOtaUpdate();
    downloadLocks_.clear();
    locksByAddress_.clear();
    unsharedSections_.clear();
    manifest_ = nullptr;
    return result;
}

int CUpdateThread::RunFlashUpdate() {
    const std::string folder = DownloadFolder();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec)) && !DeleteFolderTree(folder)) {
        if (notifyWindow != nullptr) notifyWindow->ShowUpdateMessage(kDeleteFolderFailed, "");
        return 0;
    }
    fs::create_directory(folder, ec);

    const UpdateManifest::FileList files = manifest_->FlashFiles(environment_.languageId);
    if (!DownloadAll(files, true) || !VerifyAll(files.sections)) return 0;
    for (const std::string& section : files.sections) {
        if (Cancelled()) return 0;
        if (!UpdateFile(section)) {
            NotifyName(UpdateNotify::PlaceError, manifest_->File(section).name);
            return 0;
        }
    }
    NotifyFinished(0);
    return 1;
}

int CUpdateThread::RunOtaUpdate() {
    std::error_code ec;
    // An earlier run's package that still verifies is kept and not fetched again.
    fs::create_directory(DownloadFolder(), ec);
    // What a copy left when an earlier run was ended hard: one updater runs at a time, so
    // nothing else is copying here. Never through a link: its folder is somebody else's.
    if (fs::is_directory(fs::symlink_status(DownloadFolder(), ec)))
        RemoveUnfinishedCopies(DownloadFolder());

    const UpdateManifest::FileList files =
        manifest_->OtaFiles(packageSection, environment_.languageId);
    // The package is fetched without a cancel test before it.
    if (!DownloadAll(files, false) || !VerifyAll(files.sections)) return 0;
    NotifyFinished(0);
    return 1;
}

bool CUpdateThread::DownloadAll(const UpdateManifest::FileList& files, bool cancelBeforeFirst) {
    UpdateTotals totals = files.totals;
    UpdateNotifyPayload payload;
    payload.totals = &totals;
    Notify(UpdateNotify::Totals, payload);
    totals = {};
    if (!files.sections.empty() && !RoomToDownload(files.sections)) {
        // Refused before a byte is fetched, rather than failing with a disk full midway.
        NotifyName(UpdateNotify::DownloadError, manifest_->File(files.sections.front()).name);
        return false;
    }
    for (size_t i = 0; i < files.sections.size(); ++i) {
        const std::string& section = files.sections[i];
        if ((i > 0 || cancelBeforeFirst) && Cancelled()) return false;
        if (!DownloadFile(section)) {
            NotifyName(UpdateNotify::DownloadError, manifest_->File(section).name);
            return false;
        }
        totals.files += 1;
        totals.bytes += manifest_->File(section).size;
        Notify(UpdateNotify::FileDownloaded, payload);
    }
    return true;
}

namespace {

// The file system `path` is on; none when it cannot be told.
std::optional<dev_t> DeviceOf(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

bool CUpdateThread::RoomToDownload(const std::vector<std::string>& sections) {
    // A body grows in the cache and is then moved to the download folder: on one disk the move
    // costs nothing, across two the file needs room on both.
    const std::string partsFolder = DownloadCacheFolder();
    const std::optional<dev_t> downloadDisk = DeviceOf(DownloadFolder());
    const bool oneDisk =
        !partsFolder.empty() && downloadDisk && DeviceOf(partsFolder) == downloadDisk;
    const bool cacheOnDownloadDisk =
        cache_.Enabled() && downloadDisk && DeviceOf(cache_.Folder()) == downloadDisk;
    uint64_t downloadNeeds = 0;
    uint64_t partsNeed = 0;
    for (const std::string& section : sections) {
        const ManifestFile file = manifest_->File(section);
        // A file kept from an earlier run is replaced in its own space, unless another name
        // (its cache entry) keeps those blocks taken.
        struct stat local {};
        const std::string localPath = LocalPathOf(file.name);
        const bool alone = !localPath.empty() && ::lstat(localPath.c_str(), &local) == 0 &&
                           S_ISREG(local.st_mode) && local.st_nlink == 1;
        const uint64_t present = alone ? static_cast<uint64_t>(local.st_size) : 0;
        const uint64_t missing = file.size > present ? file.size - present : 0;
        if (cache_.Holds(file)) {
            // Linked from the cache on the same disk, copied from another.
            if (!cacheOnDownloadDisk) downloadNeeds = SaturatingAdd(downloadNeeds, missing);
            continue;
        }
        const uint64_t held = partsFolder.empty() ? 0 : PartialDownloadBytes(file.url, file.size);
        const uint64_t rest = file.size - held;
        if (partsFolder.empty() || oneDisk) {
            downloadNeeds = SaturatingAdd(downloadNeeds, std::min(rest, missing));
        } else {
            partsNeed = SaturatingAdd(partsNeed, rest);
            downloadNeeds = SaturatingAdd(downloadNeeds, missing);
        }
    }
    if (environment_.freeSpace == nullptr) return true;
    // Across disks a body needs its room in the download folder anyway, where it is moved
    // when it is whole: a cache without room only means it cannot be continued.
    partsInCache_ = partsNeed == 0 || environment_.freeSpace(partsFolder) >= partsNeed;
    return environment_.freeSpace(DownloadFolder()) >= downloadNeeds;
}

bool CUpdateThread::VerifyAll(const std::vector<std::string>& sections) {
    for (const std::string& section : sections) {
        if (Cancelled()) return false;
        if (!VerifyFile(section) && !RefetchedAndVerified(section)) {
            // A digest cut short by a cancel proves nothing about the file.
            if (Cancelled()) return false;
            NotifyName(UpdateNotify::VerifyError, manifest_->File(section).name);
            return false;
        }
        KeepVerified(section);
    }
    return true;
}

void CUpdateThread::KeepVerified(const std::string& section) {
    const ManifestFile file = manifest_->File(section);
    const std::string localPath = LocalPathOf(file.name);
    const auto verified = verifiedStamps_.find(section);
    if (cachedSections_.count(section) == 0 && verified != verifiedStamps_.end()) {
        cache_.Store(file, localPath, verified->second);
    }
    // Whoever waited for this file finds it kept now.
    downloadLocks_.erase(section);
}

bool CUpdateThread::RefetchedAndVerified(const std::string& section) {
    if (Cancelled()) return false;
    const bool resumed = resumedSections_.erase(section) != 0;
    const bool cached = cachedSections_.erase(section) != 0;
    if (!resumed && !cached) return false;
    const ManifestFile file = manifest_->File(section);
    const std::string localPath = LocalPathOf(file.name);
    if (localPath.empty()) return false;
    if (cached) cache_.Forget(file);
    verifiedStamps_.erase(section);
    std::error_code ec;
    fs::remove(localPath, ec);
    // The kept part of an address another updater holds is that updater's to write.
    const bool shared = unsharedSections_.count(section) == 0;
    if (shared) ForgetPartialDownload(file.url);
    DownloadOptions options = environment_.download;
    options.maxBytes = file.size;
    options.resume = shared && partsInCache_;
    options.retries = kDownloadRetries;
    if (DownloadToFile(file.url, localPath, notifyWindow, options) != kDownloadOk || Cancelled())
        return false;
    return VerifyFile(section) != 0;
}

std::shared_ptr<DownloadLock> CUpdateThread::LockFor(const std::string& url, bool& cancelled) {
    // An address this run holds already (one file under two names) is not waited for: that
    // would be waiting for ourselves.
    if (std::shared_ptr<DownloadLock> held = locksByAddress_[url].lock()) return held;
    auto lock = std::make_shared<DownloadLock>();
    DownloadLock::Outcome outcome = lock->TryAcquire(url);
    if (outcome == DownloadLock::Outcome::kBusy) {
        // Nor is one waited for while others are held: two updaters whose manifests list two
        // files in opposite orders would wait for each other for ever.
        if (!downloadLocks_.empty()) return nullptr;
        // Another updater fetching the same file is waited for; it leaves the file in the cache.
        outcome = lock->Acquire(url, environment_.download, [this] { return Cancelled(); });
        if (outcome == DownloadLock::Outcome::kCancelled) {
            cancelled = true;
            return nullptr;
        }
    }
    // A part that cannot be shared safely is not written at all: the file is fetched into a
    // private one.
    if (outcome != DownloadLock::Outcome::kHeld) return nullptr;
    locksByAddress_[url] = lock;
    return lock;
}

int CUpdateThread::DownloadFile(const std::string& section) {
    if (VerifyFile(section)) return 1;
    // Cancelled while checking a file kept from an earlier run: the download would stop at
    // once and count as complete, but would first have emptied that file.
    if (Cancelled()) return 1;
    const ManifestFile file = manifest_->File(section);
    NotifyName(UpdateNotify::CurrentFile, file.name);
    const std::string localPath = LocalPathOf(file.name);
    // A name that would leave the download folder is refused like an unreachable file.
    if (localPath.empty()) return 0;
    bool cancelledWhileWaiting = false;
    const std::shared_ptr<DownloadLock> lock = LockFor(file.url, cancelledWhileWaiting);
    if (cancelledWhileWaiting) return 1;
    if (lock) {
        downloadLocks_[section] = lock;
    } else {
        unsharedSections_.insert(section);
    }
    if (const std::optional<FileStamp> stamp = cache_.Fetch(file, localPath)) {
        verifiedStamps_[section] = *stamp;
        cachedSections_.insert(section);
        return 1;
    }
    // What is there failed its check and is replaced, never written into: it may be a link to
    // a kept file.
    std::error_code ec;
    fs::remove(localPath, ec);
    // The body may not outgrow the size the manifest gives it.
    DownloadOptions options = environment_.download;
    options.maxBytes = file.size;
    // An image of gigabytes must not start over because a line dropped or the user stopped.
    options.resume = lock != nullptr && partsInCache_;
    options.retries = kDownloadRetries;
    bool resumed = false;
    options.resumed = &resumed;
    const int result = DownloadToFile(file.url, localPath, notifyWindow, options);
    if (resumed) resumedSections_.insert(section);
    return result == 0 ? 1 : 0;
}

int CUpdateThread::VerifyFile(const std::string& section) {
    const ManifestFile file = manifest_->File(section);
    const std::string localPath = LocalPathOf(file.name);
    if (localPath.empty()) return 0;
    const std::optional<FileStamp> before = FileStamp::Of(localPath);
    if (!before || before->size != file.size) return 0;
    const bool checkSha256 = !file.sha256.empty() || requireSha256_;
    if (checkSha256 && file.sha256.size() != 64) return 0;
    const auto known = verifiedStamps_.find(section);
    if (known == verifiedStamps_.end() || known->second != *before) {
        uint8_t digest[16];
        uint8_t sha256[32];
        DigestOptions digestOptions = environment_.digest;
        digestOptions.cancelled = [this] { return Cancelled(); };
        FileReadStamp read;
        if (!ComputeFileDigests(localPath.c_str(), digest, checkSha256 ? sha256 : nullptr,
                                digestOptions, &read)) {
            return 0;
        }
        // The digests belong to the file only if it is the one whose stamp was taken and nothing
        // wrote to it or put another in its place while it was read (the digest itself fails
        // when the file it read changed).
        if (read.device != before->device || read.inode != before->inode ||
            read.size != before->size || read.modifiedNs != before->modifiedNs ||
            FileStamp::Of(localPath) != before) {
            return 0;
        }
        if (::strcasecmp(file.hash.c_str(), DigestToHex(digest).c_str()) != 0) return 0;
        if (checkSha256 && ::strcasecmp(file.sha256.c_str(), BytesToHex(sha256, 32).c_str()) != 0)
            return 0;
        verifiedStamps_[section] = *before;
    }
    if (kind_ == Kind::Ota) NotifyName(UpdateNotify::CurrentFile, file.name);
    return 1;
}

int CUpdateThread::UpdateFile(const std::string& section) {
    PlacementContext context;
    context.appDirectory = environment_.appDirectory;
    context.ownExecutableName = environment_.ownExecutableName;
    context.specialFolder = environment_.specialFolder;
    context.signedManifest = signedManifest_;
    return updater::UpdateFile(manifest_->File(section), context);
}

bool CUpdateThread::DeleteFolderTree(const std::string& folder) {
    return RemoveFolderTree(folder);
}

}  // namespace lumo::updater
