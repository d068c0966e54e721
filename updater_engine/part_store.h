#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lumo::updater {

// The per-user store of bodies that ended early. Each address has up to three files there,
// all named by the address's SHA-256 so nothing the server or a manifest wrote becomes part
// of a path: "<sha>.part" (the bytes so far), "<sha>.part.validator" (the server's ETag or
// Last-Modified for them) and "<sha>.part.lock" (held by the one process writing the part).

// The per-user folder where unfinished bodies wait ($XDG_CACHE_HOME/lumo, else
// $HOME/.cache/lumo), created 0700; "" when there is none we may use (not ours, a link).
std::string DownloadCacheFolder();
// Where the unfinished body of `url` is kept; "" without a cache folder.
std::string PartialDownloadPath(const std::string& url);
std::string PartValidatorPath(const std::string& partialPath);

// What is kept of one body: the bytes a download may continue from, and the version they
// belong to.
struct KeptPart {
    uint64_t bytes = 0;  // 0: nothing usable (missing, no validator, more than may be held)
    std::string validator;
};
// A validator longer than this, or with control characters, is not kept: it goes back to the
// server in a header line.
inline constexpr size_t kMaxValidatorLength = 256;
KeptPart ReadKeptPart(const std::string& partialPath, uint64_t maxBytes);
// Keeps `validator` as the version of the part at `partialPath`, or none when it is unusable
// (the part can then only start over).
void KeepPartValidator(const std::string& partialPath, const std::string& validator);
// Removes the part and its validator (not its lock, which only its holder may remove).
void RemovePart(const std::string& partialPath);

// Forgets the unfinished body of `url` and its validator; the next download starts at zero.
void ForgetPartialDownload(const std::string& url);
// The bytes of `url` kept that a download may continue from (0 when none, or more than
// `maxBytes`).
uint64_t PartialDownloadBytes(const std::string& url, uint64_t maxBytes);

// How long an unfinished body may wait for its rest: an address no manifest names any more
// would otherwise keep its part for ever.
inline constexpr std::chrono::hours kAbandonedPartAge{24 * 30};
// Sweeps the store: parts nobody has added to for `olderThan` go with their validators, and
// lock files go whenever no part of theirs is kept; nothing a download holds right now is
// touched.
void ForgetAbandonedPartialDownloads(std::chrono::hours olderThan = kAbandonedPartAge);

// The lock of one address's part. A lock file is removed only by a process holding it, and a
// process that takes a lock checks that its file is still the one at the lock's name: one
// that was removed meanwhile is let go and the name opened again, so two processes never
// both believe they hold a part.
class PartLock {
  public:
    enum class Take {
        kTaken,     // this process holds the part now
        kBusy,      // another process does
        kUnusable,  // no cache folder, or the lock file cannot be made or locked (a network
                    // home without locks): the part cannot be shared safely
    };

    PartLock() = default;
    ~PartLock();
    PartLock(PartLock&& other) noexcept;
    PartLock& operator=(PartLock&& other) noexcept;
    PartLock(const PartLock&) = delete;
    PartLock& operator=(const PartLock&) = delete;

    // Tries once, without waiting, to take the lock of the part at `partialPath`.
    Take TryTake(const std::string& partialPath);
    // Lets the lock go; its file goes too when no part is kept (the body was delivered or
    // forgotten), so the store does not gather one lock file per address ever fetched.
    void Release();
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    std::string partialPath_;
};

}  // namespace lumo::updater
