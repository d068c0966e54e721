#include "platform/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace lumo::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool IsPid(const char* text) {
    if (*text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// The file name of the process's executable; empty when it cannot be read (another
// user's process, a kernel thread, a process that has just ended).
std::string ExecutableName(const std::string& procEntry) {
    char target[4096];
    const ssize_t length = ::readlink((procEntry + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    std::string_view path(target, static_cast<size_t>(length));
    // A program replaced on disk while it runs still counts under its name.
    if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
        path.remove_suffix(kDeletedSuffix.size());
    }
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

int TerminateProcessesByName(const std::string& name) {
    if (name.empty()) return 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    const uid_t self = ::getuid();
    const pid_t ownPid = ::getpid();
    int signalled = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (!IsPid(entry->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid == ownPid) continue;
        const std::string procEntry = std::string("/proc/") + entry->d_name;
        struct stat info {};
        if (::stat(procEntry.c_str(), &info) != 0 || info.st_uid != self) continue;
        const std::string executable = ExecutableName(procEntry);
        if (executable.empty() || ::strcasecmp(executable.c_str(), name.c_str()) != 0) continue;
        if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
    ::closedir(proc);
    return signalled;
}

}  // namespace lumo::platform
