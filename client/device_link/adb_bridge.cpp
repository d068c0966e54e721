#include "client/device_link/adb_bridge.h"

#include <thread>

#include "platform/app_directory.h"
#include "platform/process.h"
#include "platform/text_conversion.h"

namespace lumo {
namespace {

// Reads of the adb output take at most this much at a time.
constexpr size_t kReadChunk = 1023;

constexpr const char* kForwardCommandLine = "adb forward tcp:12580 tcp:10086";
constexpr const char* kStopBroadcast = "adb shell am broadcast -a NotifyServiceStop \r\n";
constexpr const char* kStartBroadcast = "adb shell am broadcast -a NotifyServiceStart \r\n";

}  // namespace

AdbBridge::AdbBridge(std::string appDirectory, Pause pause)
    : appDirectory_(appDirectory.empty() ? platform::GetAppDirectory() : std::move(appDirectory)),
      pause_(std::move(pause)) {}

std::string AdbBridge::AdbFolder() const { return appDirectory_ + "adb"; }
std::string AdbBridge::AdbPath() const { return AdbFolder() + "/adb"; }

void AdbBridge::Wait(std::chrono::milliseconds duration) const {
    if (pause_) {
        pause_(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

bool AdbBridge::Forward() const {
    platform::SpawnRequest request;
    request.program = AdbPath();
    request.argv = platform::SplitCommandLine(kForwardCommandLine);
    // Nobody reads what the forward says: it writes into nothing rather than into a closed
    // pipe, which would end it before it could start the adb server.
    request.input = platform::ChildInput::Null;
    request.output = platform::ChildOutput::Null;
    auto child = platform::ChildProcess::Start(request);
    if (child == nullptr) return false;
    child->Detach();
    return true;
}

bool AdbBridge::RestartHeadsetService() const {
    platform::SpawnRequest request;
    request.program = AdbPath();
    request.argv = platform::SplitCommandLine("\"" + AdbPath() + "\" shell");
    request.workingDirectory = AdbFolder();
    request.input = platform::ChildInput::Pipe;
    request.output = platform::ChildOutput::Pipe;
    auto shell = platform::ChildProcess::Start(request);
    if (shell == nullptr) return false;

    bool answered = true;
    for (const char* line : {kStopBroadcast, kStartBroadcast}) {
        shell->Write(line);
        Wait(kShellPause);
        // The answer itself is not used: the read only waits for the shell to have
        // handled the line, and drains what it said.
        std::string answer;
        if (shell->Read(answer, kReadChunk, kShellReadLimit) !=
            platform::ChildProcess::ReadStatus::Data) {
            answered = false;
            break;
        }
    }
    shell->Terminate();
    shell->Wait();
    return answered;
}

std::optional<std::string> AdbBridge::RunAndCollect(std::string_view commandLine) const {
    platform::SpawnRequest request;
    request.program = AdbPath();
    request.argv = platform::SplitCommandLine(commandLine);
    request.input = platform::ChildInput::Pipe;
    request.output = platform::ChildOutput::Pipe;
    auto child = platform::ChildProcess::Start(request);
    if (child == nullptr) return std::nullopt;
    // adb reads nothing from us: let it see the end of its input at once.
    child->CloseInput();

    std::string output;
    std::string chunk;
    while (true) {
        chunk.clear();
        if (child->Read(chunk, kReadChunk) != platform::ChildProcess::ReadStatus::Data) break;
        if (output.size() < kOutputLimit) {
            output.append(chunk, 0, std::min(chunk.size(), kOutputLimit - output.size()));
        }
    }
    child->Terminate();
    child->Wait();
    // Converted as a whole: a character split between two reads stays whole.
    return platform::AnsiToUtf8(output);
}

}  // namespace lumo
