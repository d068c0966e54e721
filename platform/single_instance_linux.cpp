#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace lumo::platform {

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

const char* RuntimeDir() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    return runtimeDir != nullptr && runtimeDir[0] != '\0' ? runtimeDir : nullptr;
}

// The temporary folder ($TMPDIR, else /tmp) with a folder of this user's in it.
std::string FallbackFolder() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    return base + "/lumo-" + std::to_string(::getuid());
}

// /tmp is shared: another account could create our folder first, or a link in its place,
// and so hold our lock. Only a real folder of ours, closed to others, is used.
bool PrepareFallbackFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

std::string SingleInstanceLock::PathFor(const std::string& name) {
    if (const char* runtimeDir = RuntimeDir()) {
        return std::string(runtimeDir) + "/" + name + ".lock";
    }
    return FallbackFolder() + "/" + name + ".lock";
}

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& name,
                                                               Outcome& outcome) {
    if (RuntimeDir() == nullptr && !PrepareFallbackFolder(FallbackFolder())) {
        outcome = Outcome::Unavailable;
        return nullptr;
    }
    // O_CLOEXEC: the programs start adb and the updaters, which must not inherit the lock.
    const int fd =
        ::open(PathFor(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        outcome = Outcome::Unavailable;
        return nullptr;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        outcome = errno == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
        ::close(fd);
        return nullptr;
    }
    outcome = Outcome::Acquired;
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

}  // namespace lumo::platform
