/*
 * Works out the paths and start requests for the two closing jobs of an update, flashing an image
 * and running an OTA script. Nothing is launched here: the caller receives a SpawnRequest. The
 * functions share no state but meet in the folders below appDirectory, so order matters:
 * RemoveOldOtaScript has to run before the package is unpacked, and OtaScriptPath after it.
 */
#include "updater_engine/final_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/command_line.h"
#include "platform/process_list.h"
#include "updater_engine/file_placement.h"
#include "updater_engine/update_thread.h"

namespace lumo::updater {

namespace fs = std::filesystem;

std::string FlashToolFolder(const std::string& appDirectory, const std::string& archiveName) {
    // Only the last extension goes: "a.b.zip" gives the stem "a.b". A name without a dot gives an
    // empty stem.
    const size_t dot = archiveName.rfind('.');
    const std::string stem = dot == std::string::npos ? std::string() : archiveName.substr(0, dot);
    return appDirectory + kDownloadFolder + "/" + stem + "/img/file";
}

void EndLeftoverFlashTool(const std::string& appDirectory) {
    platform::TerminateProcessesByName(kFlashToolProcessName, appDirectory + kDownloadFolder);
}

platform::SpawnRequest FlashToolStart(const std::string& toolFolder) {
    const std::string tool = toolFolder + "/" + kFlashToolName;
    // The chmod result is ignored, so a request comes back even when the tool is missing or stays
    // non-executable.
    if (::access(tool.c_str(), X_OK) != 0) {
        struct stat info {};
        if (::stat(tool.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            ::chmod(tool.c_str(), info.st_mode | S_IXUSR);
    }
    platform::SpawnRequest request;
    request.program = tool;
    request.argv = platform::SplitCommandLine(kFlashCommandLine);
    request.workingDirectory = toolFolder;
    return request;
}

std::string OtaPackagePath(const std::string& appDirectory, const UpdateManifest& manifest,
                           const std::string& section) {
    const std::string name = manifest.File(section).name;
    const std::string path = appDirectory + kOtaDownloadFolder + "/" + name;
    std::error_code error;
    // The error_code overload reports a failed lookup as a status that does not exist, instead of
    // throwing.
    if (!IsPlainFileName(name) || !fs::exists(fs::symlink_status(path, error))) return {};
    return path;
}

void RemoveOldOtaScript(const std::string& appDirectory) {
    const std::string script = appDirectory + kOtaDownloadFolder + "/" + kOtaScriptName;
    std::error_code error;
    const fs::file_status old = fs::symlink_status(script, error);
    // A link is removed itself, not its target. A folder of that name stays, and OtaScriptPath
    // rejects it.
    if (fs::is_regular_file(old) || fs::is_symlink(old)) fs::remove(script, error);
}

std::string OtaScriptPath(const std::string& appDirectory) {
    const std::string script = appDirectory + kOtaDownloadFolder + "/" + kOtaScriptName;
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(script, error)) ? script : std::string();
}

platform::SpawnRequest OtaScriptStart(const std::string& scriptPath) {
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    // The shell reads the script as a file, so it needs no execute bit.
    request.argv = {"sh", scriptPath};
    request.input = platform::ChildInput::Null;
    return request;
}

}  // namespace lumo::updater
