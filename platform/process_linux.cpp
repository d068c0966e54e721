#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace lumo::platform {
namespace {

// Writing into the pipe of a child that has gone must fail, not kill us.
void IgnoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void ReapInBackground(int pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// A file with no name for a child's output, open for reading and writing (0600): O_TMPFILE
// where the file system has it, else a named file removed at once.
int OpenOutputFileIn(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/lumo-output-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(name.c_str());
    return fd;
}

// In the user's temporary folder, else in the system's ones; -1 when none takes a file.
int OpenOutputFile() {
    std::vector<std::string> folders;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0')
        folders.emplace_back(tmp);
    for (const char* folder : {"/tmp", "/var/tmp", "/dev/shm"}) folders.emplace_back(folder);
    for (const std::string& folder : folders) {
        const int fd = OpenOutputFileIn(folder);
        if (fd >= 0) return fd;
    }
    return -1;
}

int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

// The settings every child is given in a test run (set once, before any child starts).
std::string& SettingsForEveryChild() {
    static std::string prefix;
    return prefix;
}

// Our own settings ("LUMO_…") are nobody else's business: adb, the flashing tool and the
// package's script never see them. A test run passes its stand-in programs' settings to every
// child, and all of them to our own programs when asked (PassTestSettingsToChildren).
bool PassesToChild(const char* entry, bool passLumoSettings) {
    if (std::strncmp(entry, "LUMO_", 5) != 0) return true;
    const std::string& everyChild = SettingsForEveryChild();
    if (everyChild.empty()) return false;
    return passLumoSettings || std::strncmp(entry, everyChild.c_str(), everyChild.size()) == 0;
}

// How long a follower of an output file waits for it to grow before it looks again.
constexpr int kOutputFileSliceMs = 50;

// Owns the descriptors and attributes of one spawn until they are no longer needed.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    int outputFile = -1;
    int nullFd = -1;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (int* fd :
             {&inputPipe[0], &inputPipe[1], &outputPipe[0], &outputPipe[1], &outputFile, &nullFd}) {
            CloseFd(*fd);
        }
    }
};

}  // namespace

void PassTestSettingsToChildren(const std::string& everyChildPrefix) {
    SettingsForEveryChild() = everyChildPrefix;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const SpawnRequest& requested, int* error) {
    IgnoreBrokenPipes();
    int failure = 0;
    auto fail = [&](int code) -> std::unique_ptr<ChildProcess> {
        if (error != nullptr) *error = code;
        return nullptr;
    };
    if (requested.argv.empty()) return fail(EINVAL);

    SpawnSetup setup;
    // Where no temporary folder takes a file, the output goes into a pipe whose writes merely
    // fail once nobody reads it: the child runs all the same.
    SpawnRequest fallback;
    const SpawnRequest* wanted = &requested;
    if (requested.output == ChildOutput::File) {
        setup.outputFile = OpenOutputFile();
        if (setup.outputFile < 0) {
            fallback = requested;
            fallback.output = ChildOutput::Pipe;
            fallback.survivesUnreadOutput = true;
            wanted = &fallback;
        }
    }
    const SpawnRequest& request = *wanted;
    // Our ends are close-on-exec; the child's ends become its standard descriptors.
    if (request.input == ChildInput::Pipe && ::pipe2(setup.inputPipe, O_CLOEXEC) != 0) {
        return fail(errno);
    }
    if (request.output == ChildOutput::Pipe && ::pipe2(setup.outputPipe, O_CLOEXEC) != 0) {
        return fail(errno);
    }
    if (request.input == ChildInput::Null || request.output == ChildOutput::Null) {
        setup.nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (setup.nullFd < 0) return fail(errno);
    }

    posix_spawn_file_actions_t* actions = &setup.actions;
    if (request.input == ChildInput::Pipe) {
        failure = posix_spawn_file_actions_adddup2(actions, setup.inputPipe[0], STDIN_FILENO);
    } else if (request.input == ChildInput::Null) {
        failure = posix_spawn_file_actions_adddup2(actions, setup.nullFd, STDIN_FILENO);
    }
    const int outputFd = request.output == ChildOutput::Pipe   ? setup.outputPipe[1]
                         : request.output == ChildOutput::File ? setup.outputFile
                         : request.output == ChildOutput::Null ? setup.nullFd
                                                               : -1;
    if (failure == 0 && outputFd >= 0) {
        failure = posix_spawn_file_actions_adddup2(actions, outputFd, STDOUT_FILENO);
        if (failure == 0) {
            failure = posix_spawn_file_actions_adddup2(actions, outputFd, STDERR_FILENO);
        }
    }
    // Nothing of ours beyond the standard three: no lock, socket or other child's pipe.
    if (failure == 0) failure = posix_spawn_file_actions_addclosefrom_np(actions, 3);
    if (failure == 0 && !request.workingDirectory.empty()) {
        failure = posix_spawn_file_actions_addchdir_np(actions, request.workingDirectory.c_str());
    }
    if (failure != 0) return fail(failure);

    sigset_t defaults;
    sigemptyset(&defaults);
    // We ignore SIGPIPE; the child gets it back unless its writes must merely fail once
    // nobody reads them (ignored signals stay ignored across exec).
    if (!request.survivesUnreadOutput) sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.ownProcessGroup) {
        posix_spawnattr_setpgroup(&setup.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attributes, flags);

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> environment;
    const auto replaced = [&request](const char* entry) {
        const char* equals = std::strchr(entry, '=');
        const size_t nameLength = equals == nullptr ? std::strlen(entry) : equals - entry;
        for (const std::string& setting : request.settings) {
            if (setting.size() > nameLength && setting[nameLength] == '=' &&
                setting.compare(0, nameLength, entry, nameLength) == 0) {
                return true;
            }
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (PassesToChild(*entry, request.passLumoSettings) && !replaced(*entry))
            environment.push_back(*entry);
    }
    for (const std::string& setting : request.settings)
        environment.push_back(const_cast<char*>(setting.c_str()));
    environment.push_back(nullptr);

    pid_t pid = -1;
    failure = posix_spawn(&pid, request.program.c_str(), actions, &setup.attributes, argv.data(),
                          environment.data());
    if (failure != 0) return fail(failure);

    const bool toFile = request.output == ChildOutput::File;
    std::unique_ptr<ChildProcess> child(
        new ChildProcess(pid, setup.inputPipe[1], toFile ? setup.outputFile : setup.outputPipe[0]));
    setup.inputPipe[1] = -1;
    setup.outputPipe[0] = -1;
    if (toFile) {
        setup.outputFile = -1;
        child->outputIsFile_ = true;
        child->pidFd_ = OpenPidFd(pid);
    }
    return child;
}

ChildProcess::~ChildProcess() {
    CloseInput();
    CloseOutput();
    CloseFd(pidFd_);
    if (!HasEnded()) ReapInBackground(pid_);
}

bool ChildProcess::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (inputFd_ < 0) return false;
        const ssize_t written = ::write(inputFd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void ChildProcess::CloseInput() {
    CloseFd(inputFd_);
}
void ChildProcess::CloseOutput() {
    CloseFd(outputFd_);
}

bool ChildProcess::WaitFor(std::chrono::milliseconds limit) {
    if (HasEnded()) return true;
    if (pidFd_ < 0) pidFd_ = OpenPidFd(pid_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return HasEnded();
        if (pidFd_ >= 0) {
            pollfd entry{pidFd_, POLLIN, 0};
            const int ready =
                ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            return HasEnded();
        }
        // Without process descriptors: look again every few milliseconds.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        if (HasEnded()) return true;
    }
}

bool ChildProcess::EndedWithin(std::chrono::milliseconds wait) {
    if (childEnded_ || reaped_) return childEnded_ = true;
    if (pidFd_ >= 0) {
        pollfd entry{pidFd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
        childEnded_ = ready > 0;
        return childEnded_;
    }
    // Without process descriptors: look, and if it is still there wait a slice.
    if (HasEnded()) return childEnded_ = true;
    std::this_thread::sleep_for(wait);
    return false;
}

ChildProcess::ReadStatus ChildProcess::ReadFile(std::string& out, size_t capacity,
                                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const size_t before = out.size();
    out.resize(before + capacity);
    for (;;) {
        // Whether the child had ended is known before this read, so an empty read after it
        // means everything it wrote has been read.
        const bool ended = childEnded_;
        const ssize_t got =
            ::pread(outputFd_, out.data() + before, capacity, static_cast<off_t>(fileOffset_));
        if (got < 0 && errno == EINTR) continue;
        if (got != 0) {
            out.resize(before + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            if (got < 0) return ReadStatus::Failed;
            fileOffset_ += static_cast<uint64_t>(got);
            return ReadStatus::Data;
        }
        if (ended) {
            out.resize(before);
            return ReadStatus::End;
        }
        // A file does not wake anybody when it grows: wait for the child's end a short slice
        // at a time and look again.
        auto slice = std::chrono::milliseconds(kOutputFileSliceMs);
        if (timeout.count() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                out.resize(before);
                return ReadStatus::TimedOut;
            }
            slice = std::min(slice, left);
        }
        EndedWithin(slice);
    }
}

ChildProcess::ReadStatus ChildProcess::Read(std::string& out, size_t capacity,
                                            std::chrono::milliseconds timeout) {
    if (outputFd_ < 0 || capacity == 0) return ReadStatus::Failed;
    if (outputIsFile_) return ReadFile(out, capacity, timeout);
    if (timeout.count() >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{outputFd_, POLLIN, 0};
            const int ready =
                ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (ready > 0) break;
            if (ready == 0) return ReadStatus::TimedOut;
            if (errno != EINTR) return ReadStatus::Failed;
        }
    }
    const size_t before = out.size();
    out.resize(before + capacity);
    ssize_t got;
    do {
        got = ::read(outputFd_, out.data() + before, capacity);
    } while (got < 0 && errno == EINTR);
    out.resize(before + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) return ReadStatus::Failed;
    return got == 0 ? ReadStatus::End : ReadStatus::Data;
}

bool ChildProcess::Terminate() {
    if (HasEnded()) return false;
    return ::kill(pid_, SIGKILL) == 0;
}

int ChildProcess::Wait() {
    if (reaped_) return exitCode_;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, 0);
    } while (result < 0 && errno == EINTR);
    reaped_ = true;
    exitCode_ = result == pid_ ? ExitCodeOf(status) : -1;
    return exitCode_;
}

bool ChildProcess::HasEnded() {
    if (reaped_) return true;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_ || (result < 0 && errno == ECHILD)) {
        reaped_ = true;
        exitCode_ = result == pid_ ? ExitCodeOf(status) : -1;
    }
    return reaped_;
}

void ChildProcess::Detach() {
    CloseInput();
    CloseOutput();
    CloseFd(pidFd_);
    if (!HasEnded()) ReapInBackground(pid_);
    reaped_ = true;
}

}  // namespace lumo::platform
