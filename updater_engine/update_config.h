#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater_engine/ini_file.h"
#include "updater_engine/update_notify.h"

namespace lumo::updater {

// "UpdateServerConfig.ini" beside the programs: where each updater's manifest lives.
class UpdateServerConfig {
  public:
    static constexpr const char* kFileName = "UpdateServerConfig.ini";

    // `appDirectory` ends with '/'. The file there counts; when there is none, the one in
    // `programDirectory` (a user's work folder may have its own, see WorkFolderFor).
    explicit UpdateServerConfig(const std::string& appDirectory,
                                const std::string& programDirectory = {});

    std::string Path() const { return path_; }
    bool Exists() const;
    // [URL] URL: the flash updater's manifest address ("" when absent).
    std::string FlashManifestUrl() const;
    // [URLOTA] URL: the OTA updater's manifest address ("" when absent).
    std::string OtaManifestUrl() const;

  private:
    std::string path_;
};

// The per-user locks that keep one updater of each kind running at a time, whether it runs in
// its window or from the command line.
inline constexpr const char* kFlashUpdaterMutexName = "Lumo_Update_Mutex";
inline constexpr const char* kOtaUpdaterMutexName = "Lumo_OTAUpdate_Mutex";
// The flashing tool a failed earlier attempt may have left running.
inline constexpr const char* kFlashToolProcessName = "nvflash";

// Names of the local copies of the manifests, in the program's folder.
inline constexpr const char* kFlashManifestName = "UpdateConfig.ini";
inline constexpr const char* kOtaManifestName = "UpdateConfig_OTA.ini";

// One file section of a manifest, with the defaults of absent keys.
struct ManifestFile {
    std::string section;
    std::string name;
    std::string url;
    uint32_t size = 0;
    std::string hash;
    std::string sha256;  // "SHA256": 64 hexadecimal digits, or empty
    std::string subcatalog;
    std::string destPath;
};

// The downloaded update manifest: the files of an update, in order, and the language
// section chosen for the system's language.
class UpdateManifest {
  public:
    explicit UpdateManifest(const std::string& path);
    explicit UpdateManifest(IniFile file) : file_(std::move(file)) {}

    bool Loaded() const { return file_.Loaded(); }

    // The language section for `languageId`: the [LANGUAGE] value of its decimal key, else
    // of "Default", else "" (no language files).
    std::string LanguageSection(uint16_t languageId) const;

    // The files of an update in the order they are fetched, and the totals announced before
    // the first download. Flash: "CommonFile1".. by [COMMON] FileCount, then the language
    // files ("<language>File1".. by the language section's FileCount). OTA: the package
    // section, then the language files.
    //
    // The list stops after the first section that does not exist: its download fails and
    // ends the update, so nothing after it is ever reached. The totals still count every
    // announced file (missing ones have size 0), so an absurd FileCount costs nothing.
    struct FileList {
        std::vector<std::string> sections;
        UpdateTotals totals;
    };
    FileList FlashFiles(uint16_t languageId) const;
    FileList OtaFiles(const std::string& packageSection, uint16_t languageId) const;

    ManifestFile File(const std::string& section) const;
    // [UPDATE] Version of an OTA manifest.
    std::string OfferedVersion() const;

    const IniFile& Ini() const { return file_; }

  private:
    IniFile file_;
};

}  // namespace lumo::updater
