#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "updater_engine/update_config.h"

namespace lumo::updater {

// What tells whether a file's bytes may have changed without reading them: the file itself
// (device and inode), its length and its modification and change times. Every write moves
// both times, and the change time cannot be set back.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;

    bool operator==(const FileStamp&) const = default;
    // The stamp of the regular file at `path` (a link is not followed); none for anything else.
    static std::optional<FileStamp> Of(const std::string& path);
};

inline constexpr uint64_t kDefaultCacheLimitBytes = uint64_t{8} << 30;

// Files downloaded and verified once, kept per user so that a second run, or the update of a
// second headset, needs no download. An entry answers exactly one manifest section's claims
// (size, MD5, SHA-256 when given) and is stored only after its bytes were digested against
// them; its stamp from that moment goes with it. An entry whose stamp no longer matches its
// file is dropped, never used. Entries are copies that share no file with anything outside
// the cache (a file system that clones shares blocks until one side is written), so nothing
// written in a download folder reaches them. The entries together stay within the limit: the
// least recently used go first.
class VerifiedCache {
public:
    // `folder` "": a cache that keeps nothing.
    explicit VerifiedCache(std::string folder, uint64_t limitBytes = kDefaultCacheLimitBytes);
    // "verified" in the per-user download cache (DownloadCacheFolder).
    static VerifiedCache ForThisUser(uint64_t limitBytes = kDefaultCacheLimitBytes);

    const std::string& Folder() const { return folder_; }
    bool Enabled() const { return !folder_.empty(); }

    // Whether an unchanged entry for `file` is kept (nothing is read but the stamps).
    bool Holds(const ManifestFile& file) const;
    // Copies the entry for `file` to `localPath`, replacing whatever is there. Returns the
    // copy's stamp, under which it counts as verified; none when no unchanged entry is kept or
    // it could not be copied.
    std::optional<FileStamp> Fetch(const ManifestFile& file, const std::string& localPath);
    // Keeps a copy of `localPath`, whose bytes were digested against `file` while it had the
    // stamp `verified`; nothing is kept when the file changed since (or before the copy was
    // done), or when the cache's disk has no room. Then drops the least recently used entries
    // beyond the limit. A file larger than the limit is not kept.
    void Store(const ManifestFile& file, const std::string& localPath, const FileStamp& verified);
    // Drops the entry for `file`.
    void Forget(const ManifestFile& file);

    // Bytes free where the entries are kept; tests stand in for a full disk.
    std::function<uint64_t(const std::string& folder)> freeSpace;

private:
    std::string EntryPath(const ManifestFile& file) const;
    std::optional<FileStamp> UnchangedEntry(const std::string& entry) const;
    void KeepWithinLimit(const std::string& newest);

    std::string folder_;
    uint64_t limitBytes_;
};

}  // namespace lumo::updater
