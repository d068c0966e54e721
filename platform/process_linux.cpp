#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace lumo::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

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

// Owns the descriptors and attributes of one spawn until they are no longer needed.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    int nullFd = -1;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (int* fd : {&inputPipe[0], &inputPipe[1], &outputPipe[0], &outputPipe[1], &nullFd}) {
            CloseFd(*fd);
        }
    }
};

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();

    std::string program;
    bool quoted = false;
    for (; i < n; ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && IsBlank(c)) {
            break;
        } else {
            program += c;
        }
    }
    args.push_back(std::move(program));

    while (true) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        quoted = false;
        while (i < n) {
            const char c = line[i];
            if (c == '\\') {
                size_t count = 0;
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(count, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if (!quoted && IsBlank(c)) {
                break;
            } else {
                arg += c;
                ++i;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string QuoteCommandLineArgument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Backslashes before the closing quote must not escape it.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const SpawnRequest& request, int* error) {
    IgnoreBrokenPipes();
    int failure = 0;
    auto fail = [&](int code) -> std::unique_ptr<ChildProcess> {
        if (error != nullptr) *error = code;
        return nullptr;
    };
    if (request.argv.empty()) return fail(EINVAL);

    SpawnSetup setup;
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
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    failure = posix_spawn(&pid, request.program.c_str(), actions, &setup.attributes, argv.data(),
                          environ);
    if (failure != 0) return fail(failure);

    std::unique_ptr<ChildProcess> child(new ChildProcess(pid, setup.inputPipe[1],
                                                         setup.outputPipe[0]));
    setup.inputPipe[1] = -1;
    setup.outputPipe[0] = -1;
    return child;
}

ChildProcess::~ChildProcess() {
    CloseInput();
    CloseOutput();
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

void ChildProcess::CloseInput() { CloseFd(inputFd_); }
void ChildProcess::CloseOutput() { CloseFd(outputFd_); }

ChildProcess::ReadStatus ChildProcess::Read(std::string& out, size_t capacity,
                                            std::chrono::milliseconds timeout) {
    if (outputFd_ < 0 || capacity == 0) return ReadStatus::Failed;
    if (timeout.count() >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{outputFd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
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
    if (!HasEnded()) ReapInBackground(pid_);
    reaped_ = true;
}

}  // namespace lumo::platform
