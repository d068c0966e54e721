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

    // Where the lock for `name` lives: $XDG_RUNTIME_DIR, else the folder "lumo-<uid>" in the
    // temporary folder, which is used only when it is a real folder owned by this user
    // (made 0700); otherwise Acquire() reports Unavailable.
    static std::string PathFor(const std::string& name);

private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace lumo::platform
