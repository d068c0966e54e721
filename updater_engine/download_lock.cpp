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

bool DownloadLock::Acquire(const std::string& url, const Waits& waits, const std::function<bool()>& cancelled) {
    Release();
    const std::string partial = PartialDownloadPath(url);
    if (partial.empty()) return true;
    // A file of its own beside the part: the part itself is renamed away when it is done.
    fd_ = ::open((partial + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return true;  // nothing to share through: go on alone, as without a cache
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (cancelled && cancelled()) {
            Release();
            return false;
        }
        waits.Sleep(kRetryMs);
    }
}

void DownloadLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace lumo::updater
