#pragma once

#include <cstdint>
#include <string>

#include "platform/system_language.h"

namespace lumo::updater {

// Keys of the updaters' texts. Each program's table holds 35 of them: `NoUpdate` only in
// the flash updater, `UpToDate` only in the OTA updater.
enum class TextKey {
    EmptyText,
    AppTitle,
    UpdateWord,
    NoServerConfig,
    ServerConnectFailed,
    AlreadyRunning,
    NoUpdate,
    UpToDate,
    AskUpdateNow,
    BackgroundMode,
    ReadyToStart,
    ManifestOpenFailed,
    DownloadingFile,
    DownloadProgress,
    TotalProgress,
    DownloadFailed,
    VerifyFailed,
    PlaceFailed,
    UpdateFailed,
    UpdateFinished,
    OtherText,
    StartButton,
    CancelButton,
    FinishButton,
    BtnOk,
    BtnCancel,
    BtnAbort,
    BtnIgnore,
    BtnRetry,
    BtnContinue,
    BtnYes,
    BtnNo,
    BtnClose,
    BtnApply,
    ErrorTitle,
    ErrorFormat,
};
inline constexpr int kTextKeyCount = static_cast<int>(TextKey::ErrorFormat) + 1;

enum class UpdaterProgram { Flash, Ota };

// Chooses the language for the whole run from the system's language identifier and fills
// the table of `program`. Called once at start-up, before any other thread exists.
void InitUpdateTexts(UpdaterProgram program, uint16_t languageId);
// The same with the system's default language (platform::GetSystemDefaultLangID).
void InitUpdateTexts(UpdaterProgram program);

// The language chosen for the run.
platform::TextLanguage CurrentLanguage();
// Whether the current program's table holds `key`.
bool HasText(TextKey key);
// The UTF-8 text of `key` in the current language ("" for a key the table does not hold).
const char* UpdateText(TextKey key);
// The text of `key` with its %s replaced by `argument`.
std::string FormatText(TextKey key, const std::string& argument);
// The text of `key` with its two %d replaced.
std::string FormatText(TextKey key, int first, int second);

}  // namespace lumo::updater
