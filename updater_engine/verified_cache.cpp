#include "updater_engine/verified_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/free_space.h"
#include "updater_engine/file_copy.h"
#include "updater_engine/file_digest.h"
#include "updater_engine/part_store.h"

namespace lumo::updater {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStampSuffix = ".stamp";
constexpr size_t kEntryNameLength = 64;  // a SHA-256 in hexadecimal digits

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool IsEntryName(const std::string& name) {
    return name.size() == kEntryNameLength &&
           std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string StampPathOf(const std::string& entry) {
    return entry + kStampSuffix;
}

std::optional<FileStamp> ReadStamp(const std::string& entry) {
    std::ifstream in(StampPathOf(entry));
    char text[256] = {};
    in.read(text, sizeof text - 1);
    std::istringstream fields(std::string(text, static_cast<size_t>(in.gcount())));
    FileStamp stamp;
    if (!(fields >> stamp.device >> stamp.inode >> stamp.size >> stamp.modifiedNs)) {
        return std::nullopt;
    }
    return stamp;
}

// Written beside the entry and renamed over the old stamp, so a reader sees one or the other;
// the stamp file's own modification time says when the entry was last used.
bool WriteStamp(const std::string& entry, const FileStamp& stamp) {
    std::string temp = StampPathOf(entry) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(stamp.device) + " " + std::to_string(stamp.inode) +
                             " " + std::to_string(stamp.size) + " " +
                             std::to_string(stamp.modifiedNs) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), StampPathOf(entry).c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void RemoveEntry(const std::string& entry) {
    ::unlink(StampPathOf(entry).c_str());
    ::unlink(entry.c_str());
}

}  // namespace

std::optional<FileStamp> FileStamp::Of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    FileStamp stamp;
    stamp.device = static_cast<uint64_t>(info.st_dev);
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    stamp.size = static_cast<uint64_t>(info.st_size);
    stamp.modifiedNs =
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return stamp;
}

VerifiedCache::VerifiedCache(std::string folder, uint64_t limitBytes)
    : freeSpace(platform::FreeSpaceBytes),
      hardLink(::link),
      folder_(std::move(folder)),
      limitBytes_(limitBytes) {}

VerifiedCache VerifiedCache::ForThisUser(uint64_t limitBytes) {
    const std::string base = DownloadCacheFolder();
    if (base.empty()) return VerifiedCache({}, limitBytes);
    const std::string folder = base + "/verified";
    // The download cache is this user's own and closed to others; the entries inherit that.
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        return VerifiedCache({}, limitBytes);
    }
    return VerifiedCache(folder, limitBytes);
}

std::string VerifiedCache::EntryPath(const ManifestFile& file) const {
    if (!Enabled()) return {};
    // Named by everything the manifest claims of the bytes, so an entry answers those claims
    // only, and nothing the server wrote becomes part of a path.
    const std::string name =
        HexSha256(std::to_string(file.size) + ":" + Upper(file.hash) + ":" + Upper(file.sha256));
    return name.empty() ? std::string() : folder_ + "/" + name;
}

std::optional<FileStamp> VerifiedCache::UnchangedEntry(const std::string& entry) const {
    if (entry.empty()) return std::nullopt;
    const std::optional<FileStamp> recorded = ReadStamp(entry);
    const std::optional<FileStamp> now = FileStamp::Of(entry);
    if (!recorded || !now || *recorded != *now) return std::nullopt;
    return now;
}

bool VerifiedCache::Holds(const ManifestFile& file) const {
    const std::optional<FileStamp> stamp = UnchangedEntry(EntryPath(file));
    return stamp && stamp->size == file.size;
}

std::optional<FileStamp> VerifiedCache::Fetch(const ManifestFile& file,
                                              const std::string& localPath) {
    const std::string entry = EntryPath(file);
    if (entry.empty()) return std::nullopt;
    const std::optional<FileStamp> stamp = UnchangedEntry(entry);
    if (!stamp || stamp->size != file.size) {
        // Changed since it was verified (or half stored): it proves nothing any more.
        RemoveEntry(entry);
        return std::nullopt;
    }
    ::unlink(localPath.c_str());
    // Across disks a copy, which counts only if the entry stayed as verified while it was
    // read. A crash may leave it unfinished: the next run takes it again.
    const bool linked = hardLink(entry.c_str(), localPath.c_str()) == 0;
    const bool placed =
        linked || (CopyReplacing(entry, localPath, DownloadedFileMode(), false, cancelled) &&
                   UnchangedEntry(entry) == stamp);
    if (!placed) {
        ::unlink(localPath.c_str());
        return std::nullopt;
    }
    // A linked file is the entry itself: whatever else stands at its name by now was never
    // verified, and its stamp must not pass for the entry's.
    const std::optional<FileStamp> local = FileStamp::Of(localPath);
    if (!local || (linked && *local != *stamp)) return std::nullopt;
    ::utimensat(AT_FDCWD, StampPathOf(entry).c_str(), nullptr, 0);
    return local;
}

void VerifiedCache::Store(const ManifestFile& file, const std::string& localPath,
                          const FileStamp& verified) {
    const std::string entry = EntryPath(file);
    if (entry.empty() || verified.size != file.size || verified.size > limitBytes_) return;
    if (UnchangedEntry(entry) == verified) {
        // Taken from here in the first place: only its use is noted.
        ::utimensat(AT_FDCWD, StampPathOf(entry).c_str(), nullptr, 0);
        return;
    }
    if (FileStamp::Of(localPath) != verified) return;
    RemoveEntry(entry);
    const bool linked = hardLink(localPath.c_str(), entry.c_str()) == 0;
    if (!linked) {
        if (freeSpace && freeSpace(folder_) < verified.size) return;
        // The bytes reach the disk before their stamp is written: after a crash an entry is
        // whole or has no stamp.
        if (!CopyReplacing(localPath, entry, 0400, true, cancelled) ||
            FileStamp::Of(localPath) != verified) {
            RemoveEntry(entry);
            return;
        }
    }
    // Kept bytes are not to be written into, through whichever name. A linked entry is the
    // very file that was verified, or nothing: one put in its place since shares only a name.
    struct stat info {};
    const std::optional<FileStamp> kept = FileStamp::Of(entry);
    if (!kept || (linked ? *kept != verified : kept->size != verified.size) ||
        ::lstat(entry.c_str(), &info) != 0 || ::chmod(entry.c_str(), info.st_mode & 0555) != 0 ||
        !WriteStamp(entry, *kept)) {
        RemoveEntry(entry);
        return;
    }
    KeepWithinLimit(entry);
}

void VerifiedCache::Forget(const ManifestFile& file) {
    const std::string entry = EntryPath(file);
    if (!entry.empty()) RemoveEntry(entry);
}

void VerifiedCache::KeepWithinLimit(const std::string& newest) {
    // What a copy or a stamp left half-written when its process died.
    constexpr int64_t kDayNs = int64_t{24} * 3600 * 1000000000;
    RemoveUnfinishedCopies(folder_, kDayNs);
    const int64_t dayAgoNs = static_cast<int64_t>(::time(nullptr)) * 1000000000 - kDayNs;
    std::error_code sweep;
    for (const fs::directory_entry& item : fs::directory_iterator(folder_, sweep)) {
        const std::string name = item.path().filename().string();
        if (name.find(".stamp.tmp-") == std::string::npos) continue;
        struct stat info {};
        if (::lstat(item.path().c_str(), &info) == 0 &&
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec <
                dayAgoNs) {
            ::unlink(item.path().c_str());
        }
    }

    struct Kept {
        std::string path;
        uint64_t size;
        int64_t usedNs;
    };
    std::vector<Kept> kept;
    uint64_t total = 0;
    std::error_code ec;
    for (const fs::directory_entry& item : fs::directory_iterator(folder_, ec)) {
        const std::string name = item.path().filename().string();
        const std::string path = item.path().string();
        if (name.size() == kEntryNameLength + std::string(kStampSuffix).size() &&
            name.ends_with(kStampSuffix) && IsEntryName(name.substr(0, kEntryNameLength)) &&
            !FileStamp::Of(path.substr(0, path.size() - std::string(kStampSuffix).size()))) {
            ::unlink(path.c_str());  // the stamp of an entry that is gone
            continue;
        }
        if (!IsEntryName(name)) continue;
        const std::optional<FileStamp> stamp = FileStamp::Of(path);
        if (!stamp) continue;
        // An entry without a stamp proves nothing and goes first.
        struct stat used {};
        const int64_t usedNs =
            ::lstat(StampPathOf(path).c_str(), &used) == 0
                ? static_cast<int64_t>(used.st_mtim.tv_sec) * 1000000000 + used.st_mtim.tv_nsec
                : 0;
        kept.push_back({path, stamp->size, usedNs});
        total += stamp->size;
    }
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b) { return a.usedNs < b.usedNs; });
    for (const Kept& item : kept) {
        if (total <= limitBytes_) break;
        if (item.path == newest) continue;
        RemoveEntry(item.path);
        total -= item.size;
    }
}

}  // namespace lumo::updater
