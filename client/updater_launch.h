#pragma once

#include <memory>
#include <string>

#include "platform/process.h"

namespace lumo {

// The updater programs beside the client, and how the client starts them.
inline constexpr const char* kFlashUpdaterName = "Lumo_UpdateClient";
inline constexpr const char* kOtaUpdaterName = "Lumo_OTAUpdateClient";

// The OTA updater's command line for a headset that runs `version`.
std::string OtaUpdaterCommandLine(const std::string& version);

enum class UpdaterRun { Missing, NotStarted, Ended };

// Starts the updater at `path` with `commandLine` (empty: the program sees its own path as
// its first argument), as one of our own programs, and returns at once with it running.
// Null when it could not be started, with `failure` set to Missing (no file there) or
// NotStarted. The caller waits for it; dropping it lets it run on (reaped in the background).
std::unique_ptr<platform::ChildProcess> StartUpdater(const std::string& path,
                                                     const std::string& commandLine,
                                                     UpdaterRun& failure);

// StartUpdater, then waits without a time limit for the updater to end, blocking the calling
// thread (for programs without an event loop to keep turning). `exitCode` (if given)
// receives its exit code when it ended.
UpdaterRun RunUpdater(const std::string& path, const std::string& commandLine,
                      int* exitCode = nullptr);

}  // namespace lumo
