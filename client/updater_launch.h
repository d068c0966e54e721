#pragma once

#include <string>

namespace lumo {

// The updater programs beside the client, and how the client starts them.
inline constexpr const char* kFlashUpdaterName = "Lumo_UpdateClient";
inline constexpr const char* kOtaUpdaterName = "Lumo_OTAUpdateClient";

// The OTA updater's command line for a headset that runs `version`.
std::string OtaUpdaterCommandLine(const std::string& version);

enum class UpdaterRun { Missing, NotStarted, Ended };

// Starts the updater at `path` with `commandLine` (empty: the program sees its own path as
// its first argument), as one of our own programs, and waits without a time limit for it to
// end. `exitCode` (if given) receives its exit code when it ended.
UpdaterRun RunUpdater(const std::string& path, const std::string& commandLine, int* exitCode = nullptr);

}  // namespace lumo
