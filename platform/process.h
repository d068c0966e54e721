#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::platform {

enum class ChildInput { Inherit, Null, Pipe };
// Pipe: standard output and standard error both go into one pipe that the parent reads.
// File: both go into a temporary file of this user's that has no name (0600, in $TMPDIR or
// /tmp) and that the parent follows; the child's writes never fail or block because nobody
// reads, so it can write to its end even after we have gone. The file's space is freed when
// the child and we have both closed it.
enum class ChildOutput { Inherit, Null, Pipe, File };

struct SpawnRequest {
    std::string program;            // the file to run, as a path (no search in PATH)
    std::vector<std::string> argv;  // what the child sees, argv[0] included
    std::string workingDirectory;   // empty: the caller's
    ChildInput input = ChildInput::Inherit;
    ChildOutput output = ChildOutput::Inherit;
    // The child keeps running when nobody reads its output any longer (we ended): its writes
    // into the pipe then fail instead of ending it, as a tool that must finish its work needs.
    bool survivesUnreadOutput = false;
    // The child gets a process group of its own: a Ctrl-C or hang-up at our terminal, which
    // signals the terminal's whole foreground group, does not reach it. For a tool that must
    // not be cut off halfway (a flash), whatever becomes of us.
    bool ownProcessGroup = false;
    // Our own programs (the updaters) may see our "LUMO_…" settings; no other program does.
    bool passLumoSettings = false;
    // Variables the child is given on top of ours ("NAME=value"), each replacing ours of that
    // name: the headset a script is to work on, say.
    std::vector<std::string> settings;
};

// For test runs only (test_hooks/): from now on our own programs are given all our settings
// when their request asks for it, and every child those starting with `everyChildPrefix`
// (the test's stand-in programs' own); an empty prefix gives them none, as a shipped program.
// Called before any child starts.
void PassTestSettingsToChildren(const std::string& everyChildPrefix);

// A started child process. The child inherits no descriptor of ours but its standard ones,
// and signals we ignore are back at their defaults in it. Every child is reaped: by Wait(),
// or in the background once the object goes or Detach() is called, never killed for that.
class ChildProcess {
  public:
    enum class ReadStatus { Data, End, Failed, TimedOut };

    // Starts the child. Null on failure, with the errno value in `error` (if given).
    static std::unique_ptr<ChildProcess> Start(const SpawnRequest& request, int* error = nullptr);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int Pid() const { return pid_; }

    // Writes all of `bytes` into the child's input pipe. False if it is closed or broken.
    bool Write(std::string_view bytes);
    void CloseInput();

    // One read of at most `capacity` bytes of the child's output, appended to `out`. Waits
    // until the child writes or its output ends, at most `timeout` when one is given. With
    // ChildOutput::File the output ends (End) once the child has ended and all it wrote is read.
    ReadStatus Read(std::string& out, size_t capacity,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    void CloseOutput();

    // Ends the child at once (SIGKILL), as a forced termination does. True if it was
    // still there to be ended.
    bool Terminate();

    // Waits for the child to end and reaps it. Its exit code, or 128 + the signal that ended
    // it. Later calls return the same value.
    int Wait();
    // True (and reaped) if the child has already ended.
    bool HasEnded();
    // True (and reaped) if the child ends within `limit`; false if it still runs then.
    bool WaitFor(std::chrono::milliseconds limit);

    // Lets the child run on; it is reaped in the background when it ends.
    void Detach();

  private:
    ChildProcess(int pid, int inputFd, int outputFd)
        : pid_(pid), inputFd_(inputFd), outputFd_(outputFd) {}

    ReadStatus ReadFile(std::string& out, size_t capacity, std::chrono::milliseconds timeout);
    // Whether the child has ended, waiting at most `wait` for it (without reaping it).
    bool EndedWithin(std::chrono::milliseconds wait);

    int pid_;
    int inputFd_;
    int outputFd_;
    bool outputIsFile_ = false;
    uint64_t fileOffset_ = 0;  // how much of the output file has been read
    int pidFd_ = -1;           // becomes readable when the child ends; -1 where unsupported
    bool childEnded_ = false;
    bool reaped_ = false;
    int exitCode_ = -1;
};

}  // namespace lumo::platform
