#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process_list.h"

namespace lumo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool IsPid(const char* text) {
    if (*text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// Where a /proc link points; empty when it cannot be read (another user's process, a kernel
// thread, a process that has just ended). A file replaced on disk while in use still counts
// under its path.
std::string LinkTarget(const std::string& link) {
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    std::string_view path(target, static_cast<size_t>(length));
    if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
        path.remove_suffix(kDeletedSuffix.size());
    }
    return std::string(path);
}

// The process's first argument, where an interpreter finds the script it runs; empty when
// there is none or it is an option.
std::string FirstArgument(const std::string& procEntry) {
    std::ifstream in(procEntry + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const size_t first = cmdline.find('\0');
    if (first == std::string::npos || first + 1 >= cmdline.size()) return {};
    std::string argument = cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1);
    if (argument.empty() || argument.front() == '-') return {};
    return argument;
}

// `path` without "." and "..", and without links where they can be resolved.
fs::path Resolved(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : resolved;
}

bool Inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

bool NamedInside(const fs::path& path, const std::string& name, const fs::path& folder) {
    return ::strcasecmp(path.filename().c_str(), name.c_str()) == 0 &&
           Inside(Resolved(path), folder);
}

// Whether the process is still running: not gone, and not merely waiting to be reaped.
bool StillRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

// Programs that run a script named as their first argument.
bool IsInterpreter(const std::string& executable) {
    const std::string name = fs::path(executable).filename().string();
    for (const char* interpreter :
         {"sh", "bash", "dash", "ash", "zsh", "ksh", "mksh", "busybox", "perl", "ruby", "node"}) {
        if (name == interpreter) return true;
    }
    return name.rfind("python", 0) == 0;
}

// Whether the process's kernel name (its first 15 bytes) is `fileName`'s, without case.
bool NamedAfter(const std::string& procEntry, const std::string& fileName) {
    std::ifstream in(procEntry + "/comm");
    std::string comm;
    std::getline(in, comm);
    const std::string expected = fileName.substr(0, 15);
    return !comm.empty() && comm.size() == expected.size() &&
           std::equal(comm.begin(), comm.end(), expected.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

int TerminateProcessesByName(const std::string& name, const std::string& folder) {
    if (name.empty() || folder.empty()) return 0;
    const fs::path tree = Resolved(fs::path(folder));
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    const uid_t self = ::getuid();
    const pid_t ownPid = ::getpid();
    int signalled = 0;
    std::vector<pid_t> ended;
    while (const dirent* entry = ::readdir(proc)) {
        if (!IsPid(entry->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid == ownPid) continue;
        const std::string procEntry = std::string("/proc/") + entry->d_name;
        struct stat info {};
        if (::stat(procEntry.c_str(), &info) != 0 || info.st_uid != self) continue;
        const std::string executable = LinkTarget(procEntry + "/exe");
        if (executable.empty()) continue;
        bool ours = NamedInside(executable, name, tree);
        if (!ours) {
            // A script tool: an interpreter runs it as its first argument (started through its
            // first line, the process is also named after the script). A program that merely
            // has the tool's path as its first argument, an editor say, is left alone.
            const std::string script = FirstArgument(procEntry);
            if (!script.empty() && (IsInterpreter(executable) ||
                                    NamedAfter(procEntry, fs::path(script).filename().string()))) {
                fs::path scriptPath(script);
                if (scriptPath.is_relative())
                    scriptPath = fs::path(LinkTarget(procEntry + "/cwd")) / scriptPath;
                ours = scriptPath.is_absolute() && NamedInside(scriptPath, name, tree);
            }
        }
        if (ours && ::kill(pid, SIGKILL) == 0) {
            ++signalled;
            ended.push_back(pid);
        }
    }
    ::closedir(proc);
    // The kernel ends a killed process a moment later: wait (briefly) until it has, so that
    // nothing the caller does next meets the tool still running.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (pid_t pid : ended) {
        while (StillRunning(pid) && std::chrono::steady_clock::now() < giveUpAt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return signalled;
}

}  // namespace lumo::platform
