#pragma once

#include <memory>
#include <string>

namespace lumo::platform {

// A per-user named lock that tells whether another copy of a program is running.
// The lock is an flock() on "<runtime dir>/<name>.lock": the kernel drops it when the
// process ends however it ends, so a crashed copy never blocks the next start.
class SingleInstanceLock {
  public:
    enum class Outcome { Acquired, HeldElsewhere, Unavailable };

    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Takes the lock called `name` without waiting. `Unavailable` means the lock file could
    // not be opened at all; callers then run unguarded rather than refuse to start.
    // The returned object holds the lock until it is destroyed; it is null unless Acquired.
    static std::unique_ptr<SingleInstanceLock> Acquire(const std::string& name, Outcome& outcome);

    // Where the lock for `name` usually lives: $XDG_RUNTIME_DIR, else the folder "lumo-<uid>"
    // in the temporary folder ($TMPDIR, else /tmp), made 0700 when missing. That folder is used
    // only when it is a real folder owned by this user and closed to others; otherwise the lock
    // goes into a private folder of this user's beside it ("lumo-<uid>-XXXXXX", made by
    // mkdtemp and found again by later starts). Path() tells where a lock taken is.
    static std::string PathFor(const std::string& name);

    // The lock file this lock holds.
    const std::string& Path() const { return path_; }

  private:
    SingleInstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace lumo::platform
