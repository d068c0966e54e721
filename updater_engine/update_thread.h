#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/free_space.h"
#include "updater_engine/download_lock.h"
#include "updater_engine/file_digest.h"
#include "updater_engine/file_placement.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/update_config.h"
#include "updater_engine/update_notify.h"
#include "updater_engine/verified_cache.h"

namespace lumo::updater {

// What a worker works with besides the manifest: the program's folder, the system's
// language, the updater's own file name, and the waits of the downloader and the digest.
struct UpdateEnvironment {
    // Where the updater works (see WorkFolderFor): the program folder, or in a system-wide
    // install the user's own work folder. Ends with '/'.
    std::string appDirectory;
    // Where the programs and the shipped configuration lie; empty: appDirectory.
    std::string programDirectory;
    uint16_t languageId = 1033;
    std::string ownExecutableName;
    DownloadOptions download;
    DigestOptions digest;
    std::function<std::string(platform::SpecialFolder)> specialFolder = platform::GetSpecialFolder;
    // Bytes free where the files are downloaded; tests stand in for a full disk.
    std::function<uint64_t(const std::string& folder)> freeSpace = platform::FreeSpaceBytes;
    // The most the per-user cache of verified files keeps; 0: nothing is kept or taken from it.
    uint64_t cacheLimitBytes = kDefaultCacheLimitBytes;

    // This program's folder, the system language and the running executable's name.
    static UpdateEnvironment ForThisProgram();
    // The same for the programs in `programDirectory` (ends with '/').
    static UpdateEnvironment ForProgramFolder(const std::string& programDirectory);

    UpdateServerConfig ServerConfig() const {
        return UpdateServerConfig(appDirectory, programDirectory);
    }
    // The configuration whose [Trust] keys count: the one shipped with the programs. A work
    // folder of the user's own may say where updates come from, never whom to trust.
    std::string TrustedConfigPath() const {
        return (programDirectory.empty() ? appDirectory : programDirectory) +
               UpdateServerConfig::kFileName;
    }
};

inline constexpr const char* kOtaDownloadFolder = "OTAUpdate";

// The worker thread of an update: downloads every file of the manifest into the download
// folder, verifies size and MD5, places the files (flash updater), and reports each step to
// `notifyWindow` (UpdateNotify). Create it with `new`, set the fields, then CreateThread():
// the object deletes itself when its thread ends, so the window forgets it at the first
// UpdateNotify::Finished and never touches it again.
class CUpdateThread {
  public:
    enum class Kind { Flash, Ota };

    explicit CUpdateThread(Kind kind,
                           UpdateEnvironment environment = UpdateEnvironment::ForThisProgram());
    virtual ~CUpdateThread();
    CUpdateThread(const CUpdateThread&) = delete;
    CUpdateThread& operator=(const CUpdateThread&) = delete;

    std::string manifestPath;
    std::string packageSection;  // OTA worker: the package's section ("<current>-<offered>")
    std::atomic<int> cancelRequested{0};
    UpdateNotifyWindow* notifyWindow = nullptr;  // null: the worker runs silently
    // Kept alive as long as the thread runs, so that `notifyWindow` may be an object the
    // window shares with its worker and that outlives the window.
    std::shared_ptr<void> notifyWindowKeeper;

    // Starts Run() on a thread of its own; the object deletes itself afterwards. The
    // returned future is ready once the thread has ended (invalid when it could not start).
    std::shared_future<void> CreateThread();
    // Sets the cancel flag, as the thread framework does when the thread is told to end.
    void ExitInstance() { cancelRequested = 1; }

    // RunUpdate, then UpdateNotify::Finished with 1 on success (after RunUpdate's own 0).
    int Run();
    int RunUpdate();
    int DownloadFile(const std::string& section);
    int VerifyFile(const std::string& section);
    int UpdateFile(const std::string& section);
    // Deletes `folder` and everything in it (RemoveFolderTree): folders its owner may not
    // write are opened first; links are removed, never followed. True when the folder is gone.
    static bool DeleteFolderTree(const std::string& folder);

    // Where a file of the manifest is stored; "" when its name is not a plain file name or
    // the download folder is not a folder of its own (a link, say).
    std::string LocalPathOf(const std::string& name) const;
    std::string DownloadFolder() const;

  private:
    int RunFlashUpdate();
    int RunOtaUpdate();
    // Announces the totals, then downloads every file, each followed by FileDownloaded.
    bool DownloadAll(const UpdateManifest::FileList& files, bool cancelBeforeFirst);
    bool VerifyAll(const std::vector<std::string>& sections);
    // A file continued from a kept part that then fails its check: the part may have been
    // damaged while it waited, so the file is fetched once more from zero and checked again.
    bool RefetchedAndVerified(const std::string& section);
    // Whether the disks of the download folder and of the cache hold what the files still need.
    // When only the cache's disk lacks room, the files are fetched whole into the download
    // folder instead (`partsInCache_`), as without a cache.
    bool RoomToDownload(const std::vector<std::string>& sections);
    // The lock on `url` this run holds (or now takes, waiting for another updater only while
    // it holds no other lock); null when the file is to be fetched without the cache's part,
    // or when `cancelled` was set while waiting.
    std::shared_ptr<DownloadLock> LockFor(const std::string& url, bool& cancelled);
    // Keeps a file just downloaded and verified for the next run (or headset).
    void KeepVerified(const std::string& section);
    void Notify(UpdateNotify code, const UpdateNotifyPayload& payload);
    void NotifyName(UpdateNotify code, const std::string& name);
    void NotifyFinished(int finished);
    bool Cancelled() const { return cancelRequested.load() != 0; }

    Kind kind_;
    UpdateEnvironment environment_;
    // A publisher key is named: the manifest was signed, and each file must carry SHA256=,
    // since MD5 alone can be matched by a forged file.
    bool requireSha256_ = false;
    // Without a signature the files are placed only inside the program folder.
    bool signedManifest_ = false;
    const UpdateManifest* manifest_ = nullptr;
    // Sections whose download continued a part kept from an earlier attempt.
    std::set<std::string> resumedSections_;
    VerifiedCache cache_{{}};
    // Sections taken from the cache of verified files rather than downloaded.
    std::set<std::string> cachedSections_;
    // By section, the stamp its local file had while its digests matched (or when it was
    // taken from the cache): a file with the same stamp need not be read again.
    std::map<std::string, FileStamp> verifiedStamps_;
    // Held from a section's download until it is verified and kept; sections with one
    // address share one lock.
    std::map<std::string, std::shared_ptr<DownloadLock>> downloadLocks_;
    std::map<std::string, std::weak_ptr<DownloadLock>> locksByAddress_;
    // Sections fetched whole into the download folder, without the part kept in the cache,
    // because another updater held their address while this one held others, or because the
    // part's lock could not be taken at all.
    std::set<std::string> unsharedSections_;
    // Unfinished bodies are kept in the per-user cache (so they can be continued).
    bool partsInCache_ = true;
};

// A manifest "Name" that is safe to store under the download folder: not empty, no folder
// separators, not "." or "..".
bool IsPlainFileName(const std::string& name);

}  // namespace lumo::updater
