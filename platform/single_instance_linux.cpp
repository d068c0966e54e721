#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/single_instance.h"

namespace lumo::platform {

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

const char* RuntimeDir() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    return runtimeDir != nullptr && runtimeDir[0] != '\0' ? runtimeDir : nullptr;
}

// The temporary folder: $TMPDIR, else /tmp.
std::string TemporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

std::string FallbackName() {
    return "lumo-" + std::to_string(::getuid());
}

// A folder only this user may enter: a real folder (no link), owned by this user, closed to
// everybody else. Anything else in the shared temporary folder may be another account's doing.
bool IsPrivateFolder(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// Opens `folder` when it is a private folder of this user's (without following a link to it);
// -1 otherwise. Later names are resolved from the descriptor, so the folder cannot be swapped.
int OpenPrivateFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !IsPrivateFolder(info)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// This user's private lock folders beside the usual one ("lumo-<uid>-XXXXXX"), by name.
std::vector<std::string> PrivateFolders(const std::string& base) {
    std::vector<std::string> names;
    const std::string prefix = FallbackName() + "-";
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            IsPrivateFolder(info)) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The folder for the lock without a runtime folder, opened: "lumo-<uid>" in the temporary
// folder (made 0700 when missing) if it is a private folder of this user's. Otherwise another
// account may have made it (or a link in its place) first, to hold our lock or to have us
// write where it points: then a private folder of ours beside it, made by mkdtemp under a name
// nobody can take first. Every start uses the first such folder by name, so the copies of a
// program still find each other's lock. -1 when neither can be had.
int OpenFallbackFolder(std::string& folder) {
    const std::string base = TemporaryFolder();
    folder = base + "/" + FallbackName();
    ::mkdir(folder.c_str(), 0700);
    int fd = OpenPrivateFolder(folder);
    if (fd >= 0) return fd;
    std::vector<std::string> existing = PrivateFolders(base);
    if (existing.empty()) {
        std::string made = base + "/" + FallbackName() + "-XXXXXX";
        if (::mkdtemp(made.data()) == nullptr) return -1;
        // Two first starts at once may each have made one: both take the first by name, and
        // an unused one goes again.
        existing = PrivateFolders(base);
        if (existing.empty() || base + "/" + existing.front() != made) ::rmdir(made.c_str());
        if (existing.empty()) return -1;
    }
    folder = base + "/" + existing.front();
    return OpenPrivateFolder(folder);
}

}  // namespace

std::string SingleInstanceLock::PathFor(const std::string& name) {
    if (const char* runtimeDir = RuntimeDir()) {
        return std::string(runtimeDir) + "/" + name + ".lock";
    }
    return TemporaryFolder() + "/" + FallbackName() + "/" + name + ".lock";
}

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& name,
                                                                Outcome& outcome) {
    outcome = Outcome::Unavailable;
    const std::string file = name + ".lock";
    std::string path;
    int fd = -1;
    // O_CLOEXEC: the programs start adb and the updaters, which must not inherit the lock.
    if (const char* runtimeDir = RuntimeDir()) {
        path = std::string(runtimeDir) + "/" + file;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } else {
        std::string folder;
        const int folderFd = OpenFallbackFolder(folder);
        if (folderFd < 0) return nullptr;
        path = folder + "/" + file;
        fd = ::openat(folderFd, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        ::close(folderFd);
        // In a folder only this user can enter the file is ours; still, a lock file of
        // another owner is never the one to hold.
        struct stat info {};
        if (fd >= 0 &&
            (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return nullptr;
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
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd, path));
}

}  // namespace lumo::platform
