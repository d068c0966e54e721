#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

// Runs the adb tool from the "adb" folder beside the program: the port forward to the
// headset's control service, the restart of that service, and whatever else a caller asks
// for (the package install). Keeps no state between commands; every command owns its
// pipes and its child, and every child is reaped.
class AdbBridge {
  public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds kShellPause{3000};
    // A shell that neither answers nor ends must not hold its caller for ever.
    static constexpr std::chrono::milliseconds kShellReadLimit{30000};
    // At most this much of a command's output is kept; the rest is read and dropped.
    static constexpr size_t kOutputLimit = 1 << 20;

    // `appDirectory` ends in '/'; empty means the running program's folder. `pause` replaces
    // the real waits (tests); null waits for real.
    explicit AdbBridge(std::string appDirectory = {}, Pause pause = {});

    std::string AdbFolder() const;  // "<app>/adb"
    std::string AdbPath() const;    // "<app>/adb/adb"

    // What one adb command did: whether it started, its exit code (128 + signal when one
    // ended it; -1 when it did not start or was ended for taking too long) and everything it
    // wrote, converted from the locale's encoding to UTF-8.
    struct Result {
        bool started = false;
        int exitCode = -1;
        std::string output;
        bool Succeeded() const { return started && exitCode == 0; }
    };

    // A command that has not ended after this long is ended: adb waiting on a wedged server
    // or device must not hold its caller.
    static constexpr std::chrono::milliseconds kCommandLimit{20000};

    // "adb forward tcp:12580 tcp:10086", waited for (at most kCommandLimit): its exit code
    // and what it said tell a taken port or a clashing adb server from success. With a
    // `device` ("usb:1-2"), "adb -s <device> forward ...": adb serves other devices too.
    Result Forward(const std::string& device = {}) const;

    // "adb devices -l": every device adb serves, with its state and USB port.
    Result ListDevices() const;

    // "adb -s <device> forward tcp:0 tcp:10086": one of several headsets (`device` is its USB
    // path, "usb:1-2") forwarded to a free local port of adb's choosing, which adb prints.
    // Asked of the running adb server directly (see AdbServerSocket) when one listens and the
    // device's name is safe to send; otherwise the adb tool is run. The result reads the same
    // either way: the port and a line end on success, adb's "adb: error: <message>" and exit
    // code 1 on the server's refusal, exit code -1 when it did not answer in time or not in
    // adb's protocol.
    Result ForwardAnyPort(const std::string& device) const;
    // "adb -s <device> forward --remove tcp:<port>": undoes ForwardAnyPort, the same way.
    Result RemoveForward(const std::string& device, uint16_t port) const;

    // Starts "adb shell" in the adb folder and writes the service's stop and start
    // broadcasts into it, each followed by the pause and one read of its answer. True if
    // adb started and both reads got an answer. The shell is ended either way. With a
    // `device`, "adb -s <device> shell". Once the stop broadcast is written the start always
    // follows unless the shell has ended; when cut short (SetCancel), without the pauses and
    // with at most a second for each answer.
    bool RestartHeadsetService(const std::string& device = {}) const;

    // Runs adb with `commandLine` (split as Windows programs split it) and returns all it
    // wrote to its standard output and error, converted from the locale's encoding to
    // UTF-8, once its output has ended. Nothing if adb could not be started.
    std::optional<std::string> RunAndCollect(std::string_view commandLine) const;

    // Runs adb with `commandLine` as RunAndCollect does, and waits at most `limit` for its
    // output to end (then it is ended).
    Result Run(std::string_view commandLine, std::chrono::milliseconds limit = kCommandLimit) const;
    // As Run, with `input` written to adb's standard input before it is closed: what adb asks
    // for at its prompt (a pairing code) never shows in its command line.
    Result RunWithInput(std::string_view commandLine, std::string_view input,
                        std::chrono::milliseconds limit = kCommandLimit) const;

    // Once `cancel` is set, a command in progress is ended within a tenth of a second and
    // counts as failed (the caller must keep the flag alive as long as this bridge).
    void SetCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }

  private:
    void Wait(std::chrono::milliseconds duration) const;

    std::string appDirectory_;
    Pause pause_;
    const std::atomic<bool>* cancel_ = nullptr;
};

// The local port a successful ForwardAnyPort printed ("40217\n"); nothing for any other output.
std::optional<uint16_t> ParseForwardedPort(std::string_view output);

}  // namespace lumo
