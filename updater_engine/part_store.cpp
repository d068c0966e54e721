#include "updater_engine/part_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "updater_engine/file_digest.h"

namespace lumo::updater {

namespace {

constexpr const char* kPartSuffix = ".part";
constexpr const char* kLockSuffix = ".lock";
// A lock file removed and made again between our open and our lock, over and over, is a
// store somebody is playing with: sharing it is given up rather than tried for ever.
constexpr int kTakeTries = 64;

std::string LockPathOf(const std::string& partialPath) {
    return partialPath + kLockSuffix;
}

bool PartKept(const std::string& partialPath) {
    struct stat info {};
    return ::lstat(partialPath.c_str(), &info) == 0;
}

}  // namespace

std::string DownloadCacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return {};
        base = std::string(home) + "/.cache";
    }
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    const std::string folder = base + "/lumo";
    ::mkdir(folder.c_str(), 0700);
    // Only a real folder of this user's, that nobody else may read or write, holds the parts.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return {};
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return {};
    return folder;
}

std::string PartialDownloadPath(const std::string& url) {
    const std::string folder = DownloadCacheFolder();
    const std::string name = HexSha256(url);
    if (folder.empty() || name.empty()) return {};
    return folder + "/" + name + kPartSuffix;
}

std::string PartValidatorPath(const std::string& partialPath) {
    return partialPath + ".validator";
}

KeptPart ReadKeptPart(const std::string& partialPath, uint64_t maxBytes) {
    KeptPart kept;
    struct stat info {};
    if (::lstat(partialPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return kept;
    std::ifstream in(PartValidatorPath(partialPath), std::ios::binary);
    char text[kMaxValidatorLength + 1] = {};
    in.read(text, sizeof text);
    kept.validator.assign(text, static_cast<size_t>(in.gcount()));
    const auto held = static_cast<uint64_t>(info.st_size);
    // A part with no validator, or more than the file may hold, cannot be continued.
    if (kept.validator.empty() || kept.validator.size() > kMaxValidatorLength || held > maxBytes) {
        kept.validator.clear();
        return kept;
    }
    kept.bytes = held;
    return kept;
}

void KeepPartValidator(const std::string& partialPath, const std::string& validator) {
    const bool usable = !validator.empty() && validator.size() <= kMaxValidatorLength &&
                        std::none_of(validator.begin(), validator.end(), [](char c) {
                            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                        });
    const std::string path = PartValidatorPath(partialPath);
    ::unlink(path.c_str());
    if (!usable) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const bool written =
        ::write(fd, validator.data(), validator.size()) == static_cast<ssize_t>(validator.size());
    if (::close(fd) != 0 || !written) ::unlink(path.c_str());
}

void RemovePart(const std::string& partialPath) {
    ::unlink(partialPath.c_str());
    ::unlink(PartValidatorPath(partialPath).c_str());
}

void ForgetPartialDownload(const std::string& url) {
    const std::string partial = PartialDownloadPath(url);
    if (!partial.empty()) RemovePart(partial);
}

uint64_t PartialDownloadBytes(const std::string& url, uint64_t maxBytes) {
    const std::string partial = PartialDownloadPath(url);
    return partial.empty() ? 0 : ReadKeptPart(partial, maxBytes).bytes;
}

void ForgetAbandonedPartialDownloads(std::chrono::hours olderThan) {
    const std::string folder = DownloadCacheFolder();
    if (folder.empty()) return;
    const auto cutoff = std::chrono::system_clock::now() - olderThan;
    const int64_t cutoffSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    const std::string lockEnding = std::string(kPartSuffix) + kLockSuffix;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        std::string partial = item.path().string();
        if (name.ends_with(lockEnding)) {
            partial.resize(partial.size() - std::string(kLockSuffix).size());
            // A lock beside a part is swept with the part, below.
            if (PartKept(partial)) continue;
        } else if (!name.ends_with(kPartSuffix)) {
            continue;
        }
        struct stat info {};
        const bool abandoned = ::lstat(partial.c_str(), &info) != 0 ||
                               (S_ISREG(info.st_mode) && info.st_mtim.tv_sec < cutoffSeconds);
        if (!abandoned) continue;
        // A part somebody is fetching right now is theirs, however old its last byte; one
        // whose lock cannot be taken at all is nobody's (downloads then keep private parts).
        PartLock lock;
        if (lock.TryTake(partial) == PartLock::Take::kBusy) continue;
        RemovePart(partial);
        lock.Release();
    }
}

PartLock::~PartLock() {
    Release();
}

PartLock::PartLock(PartLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), partialPath_(std::move(other.partialPath_)) {}

PartLock& PartLock::operator=(PartLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        partialPath_ = std::move(other.partialPath_);
    }
    return *this;
}

PartLock::Take PartLock::TryTake(const std::string& partialPath) {
    Release();
    if (partialPath.empty()) return Take::kUnusable;
    const std::string lockPath = LockPathOf(partialPath);
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
        // A file of its own beside the part: the part itself is renamed away when it is done.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Take::kUnusable;
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Take::kBusy : Take::kUnusable;
        }
        // Its holder may have removed the file between our open and our lock: then what we
        // hold is a lock nobody else will look at.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd_ = fd;
            partialPath_ = partialPath;
            return Take::kTaken;
        }
        ::close(fd);
    }
    return Take::kUnusable;
}

void PartLock::Release() {
    if (fd_ < 0) return;
    if (!PartKept(partialPath_)) ::unlink(LockPathOf(partialPath_).c_str());
    ::close(fd_);
    fd_ = -1;
    partialPath_.clear();
}

}  // namespace lumo::updater
