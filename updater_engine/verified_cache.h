#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "updater_engine/update_config.h"

namespace lumo::updater {

// What tells whether a file's bytes may have changed without reading them: the file itself
// (device and inode), its length and its modification time, which every write moves. The
// change time is left out: adding or removing a link to the file moves it too.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;

    bool operator==(const FileStamp&) const = default;
    // The stamp of the regular file at `path` (a link is not followed); none for anything else.
    static std::optional<FileStamp> Of(const std::string& path);
};

inline constexpr uint64_t kDefaultCacheLimitBytes = uint64_t{8} << 30;

// Files downloaded and verified once, kept per user so that a second run, or the update of a
// second headset, needs no download. An entry answers exactly one manifest section's claims
// (size, MD5, SHA-256 when given) and is stored only after its bytes were digested against
// them; its stamp from that moment goes with it. An entry whose stamp no longer matches its
// file is dropped, never used. On one disk an entry and the downloaded file are one file
// under two names (no second copy of an image of gigabytes); entries are read-only, and the
// updater replaces a download folder's file rather than writing into it. The entries
// together stay within the limit: the least recently used go first.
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
    // Puts the entry for `file` at `localPath`, replacing whatever is there: linked where the
    // disk allows, else copied. Returns the placed file's stamp, under which it counts as
    // verified; none when no unchanged entry is kept or it could not be placed.
    std::optional<FileStamp> Fetch(const ManifestFile& file, const std::string& localPath);
    // Keeps `localPath` (linked, or copied across disks), whose bytes were digested against
    // `file` while it had the stamp `verified`; nothing is kept when the file changed since
    // (or while it was copied), or when a copy finds no room. Then drops the least recently
    // used entries beyond the limit. A file larger than the limit is not kept.
    void Store(const ManifestFile& file, const std::string& localPath, const FileStamp& verified);
    // Drops the entry for `file`.
    void Forget(const ManifestFile& file);

    // Bytes free where the entries are kept; tests stand in for a full disk.
    std::function<uint64_t(const std::string& folder)> freeSpace;
    // Asked during a copy across disks; true ends it (nothing is kept or placed then).
    std::function<bool()> cancelled;
    // Makes a hard link, as link(2) does; tests stand in for two disks.
    std::function<int(const char* from, const char* to)> hardLink;

  private:
    std::string EntryPath(const ManifestFile& file) const;
    std::optional<FileStamp> UnchangedEntry(const std::string& entry) const;
    void KeepWithinLimit(const std::string& newest);

    std::string folder_;
    uint64_t limitBytes_;
};

}  // namespace lumo::updater
