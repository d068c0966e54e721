#include "client/updater_launch.h"

#include <filesystem>
#include <vector>

#include "platform/command_line.h"

namespace lumo {

std::string OtaUpdaterCommandLine(const std::string& version) {
    return " CurrentVersion=" + version;
}

std::unique_ptr<platform::ChildProcess> StartUpdater(const std::string& path,
                                                     const std::string& commandLine,
                                                     UpdaterRun& failure) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        failure = UpdaterRun::Missing;
        return nullptr;
    }
    platform::SpawnRequest request;
    request.program = path;
    // A program started with an empty command line sees its own path as its first argument.
    request.argv = commandLine.empty() ? std::vector<std::string>{path}
                                       : platform::SplitCommandLine(commandLine);
    // One of our own programs: in builds with test hooks it follows the same unattended run.
    request.passLumoSettings = true;
    auto updater = platform::ChildProcess::Start(request);
    if (updater == nullptr) failure = UpdaterRun::NotStarted;
    return updater;
}

UpdaterRun RunUpdater(const std::string& path, const std::string& commandLine, int* exitCode) {
    UpdaterRun failure = UpdaterRun::NotStarted;
    auto updater = StartUpdater(path, commandLine, failure);
    if (updater == nullptr) return failure;
    const int code = updater->Wait();
    if (exitCode != nullptr) *exitCode = code;
    return UpdaterRun::Ended;
}

}  // namespace lumo
