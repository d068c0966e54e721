#include "updater_engine/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumo::updater {
namespace {

// The walk names every entry relative to an open folder and keeps no path, so a tree deeper
// than PATH_MAX (an archive may build one) goes like any other, in memory that grows by a few
// bytes per level and with three descriptors at most.

struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

FolderId IdOf(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

// A folder above the one being emptied: who it is, where its listing goes on, and how many
// entries had been removed when the walk went down from it.
struct Above {
    FolderId id;
    off_t resumeAt = 0;
    uint64_t removedBefore = 0;
};

class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

// Opens the folder `name` in `parent` for listing, never through a link. Emptying a folder
// needs its owner's write and search bits, listing it the read bit (an archive may bring 0555
// or 0000): they are added first. -1 when it is not a folder or cannot be opened.
int OpenFolder(int parent, const char* name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, kFlags);
    if (fd < 0 && errno == EACCES) {
        struct stat info {};
        if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            return -1;
        const mode_t opened = (info.st_mode & 07777) | S_IRWXU;
        // Without the read bit the folder cannot be opened to fchmod it: by name then, still
        // without following a link that might have taken its place.
        if (::fchmodat(parent, name, opened, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
            // No way to refuse a link here (no /proc): look once more, closer to the change.
            if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(info.st_mode) || ::fchmodat(parent, name, opened, 0) != 0) {
                return -1;
            }
        }
        fd = ::openat(parent, name, kFlags);
    }
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) ||
        ((info.st_mode & S_IRWXU) != S_IRWXU &&
         ::fchmod(fd, (info.st_mode & 07777) | S_IRWXU) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listing of the open folder `fd` (taken over) from the position `at`; null on failure.
DIR* ListFrom(int fd, off_t at) {
    if (::lseek(fd, at, SEEK_SET) < 0) {
        ::close(fd);
        return nullptr;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) ::close(fd);
    return listing;
}

class Listing {
  public:
    explicit Listing(DIR* dir) : dir_(dir) {}
    ~Listing() { Reset(nullptr); }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    void Reset(DIR* dir) {
        if (dir_ != nullptr) ::closedir(dir_);
        dir_ = dir;
    }
    DIR* Get() const { return dir_; }
    int Fd() const { return ::dirfd(dir_); }

  private:
    DIR* dir_;
};

bool IsFolderEntry(int parent, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

// Empties the open folder `top` (taken over) and every folder below it. The walk goes down
// into a folder that is not empty and, once that folder is, back up through "..", checked to
// be the folder it came from (a folder moved meanwhile stops the walk rather than leading it
// elsewhere), and goes on in the listing where it left. False at the first entry that cannot
// be removed: the folder cannot be gone then anyway.
bool EmptyFolder(int top) {
    struct stat info {};
    if (::fstat(top, &info) != 0) {
        ::close(top);
        return false;
    }
    Listing listing(ListFrom(top, 0));
    if (listing.Get() == nullptr) return false;
    FolderId current = IdOf(info);
    std::vector<Above> above;
    uint64_t removed = 0;
    // The folder the walk just came back up from, and the count of removals when it went down
    // into it: should that folder still not be empty although nothing below it could be
    // removed, going down again would only repeat itself.
    std::optional<Above> cameFrom;
    off_t position = 0;
    // The top's listing went on from a kept position: a file system whose positions move as
    // entries go may have skipped some, so it is read once more from the start.
    bool topResumed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.Get());
        if (entry == nullptr) {
            if (errno != 0) return false;
            if (above.empty()) {
                if (!topResumed) return true;
                topResumed = false;
                cameFrom.reset();
                position = 0;
                ::rewinddir(listing.Get());
                continue;
            }
            const int up = ::openat(listing.Fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return false;
            if (::fstat(up, &info) != 0 || IdOf(info) != above.back().id) {
                ::close(up);
                return false;
            }
            cameFrom = Above{current, 0, above.back().removedBefore};
            current = above.back().id;
            position = above.back().resumeAt;
            above.pop_back();
            topResumed = above.empty();
            listing.Reset(ListFrom(up, position));
            if (listing.Get() == nullptr) return false;
            continue;
        }
        const off_t entryAt = position;
        position = entry->d_off;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        const int fd = listing.Fd();
        if (!IsFolderEntry(fd, entry)) {
            // A link goes; what it points to stays.
            if (::unlinkat(fd, name, 0) == 0) {
                ++removed;
                continue;
            }
            if (errno == ENOENT) continue;
            // A folder after all (the listing may lag behind): EISDIR on Linux, EPERM elsewhere.
            if (errno != EISDIR && errno != EPERM) return false;
        }
        if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) {
            ++removed;
            continue;
        }
        if (errno == ENOENT) continue;
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
        if (cameFrom && removed == cameFrom->removedBefore &&
            ::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && IdOf(info) == cameFrom->id) {
            return false;
        }
        const int child = OpenFolder(fd, name);
        if (child < 0 || ::fstat(child, &info) != 0) {
            if (child >= 0) ::close(child);
            return false;
        }
        above.push_back({current, entryAt, removed});
        current = IdOf(info);
        cameFrom.reset();
        position = 0;
        listing.Reset(ListFrom(child, 0));
        if (listing.Get() == nullptr) return false;
    }
}

}  // namespace

bool RemoveFolderTree(const std::string& folder) {
    // Only the folder's own place is named by path; everything in it is named relative to it.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parentPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;

    // O_PATH: the folder's parent needs no read bit to be named relative to.
    const FdCloser parent(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() < 0) return false;
    struct stat info {};
    if (::fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode))
        return false;
    const int top = OpenFolder(parent.Get(), name.c_str());
    if (top < 0) return false;
    return EmptyFolder(top) && ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace lumo::updater
