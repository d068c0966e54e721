#include "updater_engine/download_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "updater_engine/http_downloader.h"

namespace lumo::updater {

namespace {
constexpr uint64_t kRetryMs = 100;
}

DownloadLock::~DownloadLock() { Release(); }

DownloadLock::DownloadLock(DownloadLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DownloadLock& DownloadLock::operator=(DownloadLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool DownloadLock::Open(const std::string& url) {
    Release();
    const std::string partial = PartialDownloadPath(url);
    if (partial.empty()) return false;
    // A file of its own beside the part: the part itself is renamed away when it is done.
    fd_ = ::open((partial + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
}

bool DownloadLock::HeldElsewhere() {
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return false;
        if (errno != EINTR) return errno == EWOULDBLOCK;
    }
}

bool DownloadLock::Acquire(const std::string& url, const Waits& waits, const std::function<bool()>& cancelled) {
    // Nothing to share through: go on alone, as without a cache.
    if (!Open(url)) return true;
    while (HeldElsewhere()) {
        if (cancelled && cancelled()) {
            Release();
            return false;
        }
        waits.Sleep(kRetryMs);
    }
    return true;
}

bool DownloadLock::TryAcquire(const std::string& url) {
    if (!Open(url)) return true;
    if (!HeldElsewhere()) return true;
    Release();
    return false;
}

void DownloadLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace lumo::updater
