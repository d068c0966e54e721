#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

namespace lumo::test {

inline constexpr uid_t kNobody = 65534;

// Runs `step` as an ordinary user, so that permission bits count as they do for the people
// who run the updaters: root passes every permission check and would hide the fault. When the
// suite runs as root, `owned` (with everything in it) is handed to the unprivileged account
// and `step` runs in a forked child that has dropped to it. True when `step` returned true.
// Call it only while the test has no other threads running (the child runs after fork).
inline bool RunUnprivileged(const std::filesystem::path& owned, const std::function<bool()>& step) {
    if (::geteuid() != 0) return step();
    std::error_code ec;
    // The account must reach the folder through its parents.
    for (std::filesystem::path up = owned; !up.empty() && up != up.root_path();
         up = up.parent_path()) {
        struct stat info {};
        if (up != owned && ::stat(up.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) {
            ::chmod(up.c_str(), (info.st_mode & 07777) | S_IXOTH);
        }
    }
    if (::lchown(owned.c_str(), kNobody, kNobody) != 0) return false;
    for (auto it = std::filesystem::recursive_directory_iterator(owned, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return false;
    }
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                             ::setuid(kNobody) == 0 && ::geteuid() == kNobody;
        ::_exit(dropped && step() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lumo::test
