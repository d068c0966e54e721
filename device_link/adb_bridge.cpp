#include "device_link/adb_bridge.h"

#include <memory>
#include <thread>

#include "device_link/adb_server_socket.h"
#include "platform/app_directory.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/text_conversion.h"

namespace lumo {
namespace {

// Reads of the adb output take at most this much at a time.
constexpr size_t kReadChunk = 1023;
// How long a service restart that is cut short gives the shell to pass a line on.
constexpr std::chrono::milliseconds kCutShortRead{1000};

constexpr const char* kForwardCommandLine = "adb forward tcp:12580 tcp:10086";
// The headset's control service, where every forward leads.
constexpr uint16_t kServicePort = 10086;
constexpr const char* kStopBroadcast = "adb shell am broadcast -a NotifyServiceStop \r\n";
constexpr const char* kStartBroadcast = "adb shell am broadcast -a NotifyServiceStart \r\n";

// One read that waits at most `timeout` (forever when negative), looking at `cancel` every
// tenth of a second: a cancelled read counts as timed out.
platform::ChildProcess::ReadStatus ReadUnlessCancelled(platform::ChildProcess& child,
                                                       std::string& out,
                                                       std::chrono::milliseconds timeout,
                                                       const std::atomic<bool>* cancel) {
    using Status = platform::ChildProcess::ReadStatus;
    if (cancel == nullptr) return child.Read(out, kReadChunk, timeout);
    constexpr std::chrono::milliseconds kSlice{100};
    const bool forever = timeout < std::chrono::milliseconds(0);
    const auto deadline =
        std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        if (cancel->load()) return Status::TimedOut;
        auto slice = kSlice;
        if (!forever) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) return Status::TimedOut;
            slice = std::min(slice, left);
        }
        const Status status = child.Read(out, kReadChunk, slice);
        if (status != Status::TimedOut) return status;
    }
}

}  // namespace

AdbBridge::AdbBridge(std::string appDirectory, Pause pause)
    : appDirectory_(appDirectory.empty() ? platform::GetAppDirectory() : std::move(appDirectory)),
      pause_(std::move(pause)) {}

std::string AdbBridge::AdbFolder() const {
    return appDirectory_ + "adb";
}
std::string AdbBridge::AdbPath() const {
    return AdbFolder() + "/adb";
}

void AdbBridge::Wait(std::chrono::milliseconds duration) const {
    if (pause_) {
        pause_(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

AdbBridge::Result AdbBridge::ListDevices() const {
    return Run("adb devices -l");
}

AdbBridge::Result AdbBridge::Forward(const std::string& device) const {
    if (device.empty()) return Run(kForwardCommandLine);
    return Run("adb -s " + platform::QuoteCommandLineArgument(device) + (kForwardCommandLine + 3));
}

namespace {

// The server's answer as the adb tool would have reported it; nothing when the tool has to be
// asked instead (no server reached, or a serial that is not sent as it is).
std::optional<AdbBridge::Result> AsToolResult(const AdbServerAnswer& answer) {
    AdbBridge::Result result;
    result.started = true;
    switch (answer.outcome) {
        case AdbServerAnswer::Outcome::NotSent:
            return std::nullopt;
        case AdbServerAnswer::Outcome::Done:
            result.exitCode = 0;
            result.output = answer.text.empty() ? std::string() : answer.text + "\n";
            break;
        case AdbServerAnswer::Outcome::Refused:
            // The tool's own words for a refusal, so that whoever reads the output (the doctor's
            // checks, lumoctl's line) finds what it finds there.
            result.exitCode = 1;
            result.output = "adb: error: " + answer.text;
            if (result.output.back() != '\n') result.output += '\n';
            break;
        case AdbServerAnswer::Outcome::Broken:
            // As a tool that had to be ended for taking too long.
            result.exitCode = -1;
            result.output = answer.text + "\n";
            break;
    }
    result.output = platform::AnsiToUtf8(result.output);
    return result;
}

}  // namespace

AdbBridge::Result AdbBridge::ForwardAnyPort(const std::string& device) const {
    if (const std::optional<uint16_t> port = LocalAdbServerPort()) {
        AdbServerSocket server(*port);
        server.SetCancel(cancel_);
        if (auto result = AsToolResult(server.ForwardAnyPort(device, kServicePort))) return *result;
    }
    return Run("adb -s " + platform::QuoteCommandLineArgument(device) +
               " forward tcp:0 tcp:" + std::to_string(kServicePort));
}

AdbBridge::Result AdbBridge::RemoveForward(const std::string& device, uint16_t port) const {
    if (const std::optional<uint16_t> serverPort = LocalAdbServerPort()) {
        AdbServerSocket server(*serverPort);
        server.SetCancel(cancel_);
        if (auto result = AsToolResult(server.RemoveForward(device, port))) return *result;
    }
    return Run("adb -s " + platform::QuoteCommandLineArgument(device) +
               " forward --remove tcp:" + std::to_string(port));
}

std::optional<uint16_t> ParseForwardedPort(std::string_view output) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!output.empty() && blank(output.front())) output.remove_prefix(1);
    while (!output.empty() && blank(output.back())) output.remove_suffix(1);
    if (output.empty() || output.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : output) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool AdbBridge::RestartHeadsetService(const std::string& device) const {
    platform::SpawnRequest request;
    request.program = AdbPath();
    // Built in steps: GCC 12 warns falsely (-Wrestrict) about the one-expression form.
    std::string command = "\"";
    command += AdbPath();
    command += "\"";
    if (!device.empty()) {
        command += " -s ";
        command += platform::QuoteCommandLineArgument(device);
    }
    command += " shell";
    request.argv = platform::SplitCommandLine(command);
    request.workingDirectory = AdbFolder();
    request.input = platform::ChildInput::Pipe;
    request.output = platform::ChildOutput::Pipe;
    auto shell = platform::ChildProcess::Start(request);
    if (shell == nullptr) return false;

    const auto cutShort = [this] { return cancel_ != nullptr && cancel_->load(); };
    bool answered = true;
    for (const char* line : {kStopBroadcast, kStartBroadcast}) {
        shell->Write(line);
        // Cut short (the window closes, the headset went): no pause, and only a moment for the
        // shell to pass the line on.
        if (!cutShort()) Wait(kShellPause);
        // The answer itself is not used: the read only waits for the shell to have
        // handled the line, and drains what it said.
        std::string answer;
        const auto status = cutShort()
                                ? shell->Read(answer, kReadChunk, kCutShortRead)
                                : ReadUnlessCancelled(*shell, answer, kShellReadLimit, cancel_);
        if (status == platform::ChildProcess::ReadStatus::Data) continue;
        answered = false;
        // A shell that has ended takes nothing more. One that is merely silent, or a step cut
        // short, still gets the start broadcast after a stop that may have gone out: a service
        // left stopped is worse than a restart that counts as failed.
        if (status != platform::ChildProcess::ReadStatus::TimedOut) break;
    }
    shell->Terminate();
    shell->Wait();
    return answered;
}

namespace {

std::unique_ptr<platform::ChildProcess> StartCommand(const std::string& adbPath,
                                                     std::string_view commandLine,
                                                     std::string_view input = {}) {
    platform::SpawnRequest request;
    request.program = adbPath;
    request.argv = platform::SplitCommandLine(commandLine);
    request.input = platform::ChildInput::Pipe;
    request.output = platform::ChildOutput::Pipe;
    auto child = platform::ChildProcess::Start(request);
    // adb reads nothing more from us: let it see the end of its input at once.
    if (child != nullptr) {
        if (!input.empty()) child->Write(std::string(input));
        child->CloseInput();
    }
    return child;
}

// Reads the child's output until it ends (true) or `deadline` passes (false); keeps at most
// the output limit, the rest is read and dropped.
bool CollectOutput(platform::ChildProcess& child, std::string& output,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   const std::atomic<bool>* cancel = nullptr) {
    std::string chunk;
    while (true) {
        chunk.clear();
        auto timeout = std::chrono::milliseconds(-1);
        if (deadline) {
            timeout = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (timeout <= std::chrono::milliseconds(0)) return false;
        }
        const auto status = ReadUnlessCancelled(child, chunk, timeout, cancel);
        if (status == platform::ChildProcess::ReadStatus::TimedOut) return false;
        if (status != platform::ChildProcess::ReadStatus::Data) return true;
        if (output.size() < AdbBridge::kOutputLimit) {
            output.append(chunk, 0,
                          std::min(chunk.size(), AdbBridge::kOutputLimit - output.size()));
        }
    }
}

// Waits until the child ends (true) or `deadline` passes (false), looking at `cancel` every
// tenth of a second: an adb that closed its output but hangs on is cut short like one that
// still writes.
bool WaitUnlessCancelled(platform::ChildProcess& child,
                         std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>* cancel) {
    constexpr std::chrono::milliseconds kSlice{100};
    for (;;) {
        if (cancel != nullptr && cancel->load()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            return child.WaitFor(std::chrono::milliseconds(0));
        if (child.WaitFor(cancel != nullptr ? std::min(kSlice, left) : left)) return true;
    }
}

}  // namespace

std::optional<std::string> AdbBridge::RunAndCollect(std::string_view commandLine) const {
    auto child = StartCommand(AdbPath(), commandLine);
    if (child == nullptr) return std::nullopt;
    std::string output;
    CollectOutput(*child, output, std::nullopt);
    child->Terminate();
    child->Wait();
    // Converted as a whole: a character split between two reads stays whole.
    return platform::AnsiToUtf8(output);
}

AdbBridge::Result AdbBridge::Run(std::string_view commandLine,
                                 std::chrono::milliseconds limit) const {
    return RunWithInput(commandLine, {}, limit);
}

AdbBridge::Result AdbBridge::RunWithInput(std::string_view commandLine, std::string_view input,
                                          std::chrono::milliseconds limit) const {
    Result result;
    auto child = StartCommand(AdbPath(), commandLine, input);
    if (child == nullptr) return result;
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    bool ended = CollectOutput(*child, output, deadline, cancel_);
    // The output has ended; the command itself ends with it, unless it hangs on.
    if (ended) ended = WaitUnlessCancelled(*child, deadline, cancel_);
    if (!ended) child->Terminate();
    const int exitCode = child->Wait();
    result.exitCode = ended ? exitCode : -1;
    result.output = platform::AnsiToUtf8(output);
    return result;
}

}  // namespace lumo
