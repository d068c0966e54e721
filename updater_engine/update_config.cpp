/*
 * Reads the two INI files that steer an update: the server configuration, which gives manifest
 * addresses, and the manifest, which gives the files to fetch. UpdateServerConfig keeps only a
 * path and loads the file again for each address asked of it, while UpdateManifest loads once and
 * answers from that copy. FlashFiles and OtaFiles turn a language id into ordered section names
 * with totals, and File then reads one named section into a ManifestFile.
 */
#include "updater_engine/update_config.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumo::updater {

UpdateServerConfig::UpdateServerConfig(const std::string& appDirectory,
                                       const std::string& programDirectory)
    : path_(appDirectory + kFileName) {
    std::error_code ec;
    // The choice is made once, here: a file that appears in appDirectory later is not noticed by
    // this object. A failed exists check returns false, so it leads to the program folder too.
    if (!programDirectory.empty() && programDirectory != appDirectory &&
        !std::filesystem::exists(path_, ec)) {
        path_ = programDirectory + kFileName;
    }
}

bool UpdateServerConfig::Exists() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(path_, ec);
}

std::string UpdateServerConfig::FlashManifestUrl() const {
    return IniFile::Load(path_).GetString("URL", "URL");
}

std::string UpdateServerConfig::OtaManifestUrl() const {
    return IniFile::Load(path_).GetString("URLOTA", "URL");
}

UpdateManifest::UpdateManifest(const std::string& path) : file_(IniFile::Load(path)) {}

std::string UpdateManifest::LanguageSection(uint16_t languageId) const {
    std::string section = file_.GetString("LANGUAGE", std::to_string(languageId));
    // A language key that is present but empty falls back to Default as well.
    if (section.empty()) section = file_.GetString("LANGUAGE", "Default");
    return section;
}

namespace {

// Section "<prefix><i>" for i in 1..count, as a decimal number without leading zeros.
bool IsIndexedSection(std::string_view name, std::string_view prefix, uint32_t count) {
    if (name.size() <= prefix.size() || !EqualsNoCase(name.substr(0, prefix.size()), prefix)) {
        return false;
    }
    const std::string_view digits = name.substr(prefix.size());
    // The size test above guarantees a first digit. Ten digits cover every uint32_t and cannot
    // overflow the 64-bit value; refusing a leading zero keeps "File01" from being counted beside
    // "File1".
    if (digits.size() > 10 || digits.front() == '0') return false;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value >= 1 && value <= count;
}

void AppendGroup(const IniFile& file, const std::string& prefix, uint32_t count,
                 UpdateManifest::FileList& list, bool& cut) {
    // With a count of 3 and only sections 1 and 3 present, files grows by 3, bytes by the sizes of
    // 1 and 3, and the list gets 1 and 2, ending at the missing one.
    list.totals.files += count;
    for (const IniFile::Section& section : file.Sections()) {
        if (IsIndexedSection(section.name, prefix, count))
            list.totals.bytes += file.GetInt(&section, "Size");
    }
    for (uint32_t i = 1; i <= count && !cut; ++i) {
        std::string section = prefix + std::to_string(i);
        cut = !file.HasSection(section);
        list.sections.push_back(std::move(section));
    }
}

}  // namespace

UpdateManifest::FileList UpdateManifest::FlashFiles(uint16_t languageId) const {
    FileList list;
    bool cut = false;
    AppendGroup(file_, "CommonFile", file_.GetInt("COMMON", "FileCount"), list, cut);
    const std::string language = LanguageSection(languageId);
    if (!language.empty()) {
        // If a common section was missing, cut is already set: the language files still enter the
        // totals, but none of their names is listed.
        AppendGroup(file_, language + "File", file_.GetInt(language, "FileCount"), list, cut);
    }
    return list;
}

UpdateManifest::FileList UpdateManifest::OtaFiles(const std::string& packageSection,
                                                  uint16_t languageId) const {
    FileList list;
    list.sections.push_back(packageSection);
    list.totals = {1, file_.GetInt(packageSection, "Size")};
    // The package is listed and counted as one file even when its section is missing; cut then
    // keeps the language names out.
    bool cut = !file_.HasSection(packageSection);
    const std::string language = LanguageSection(languageId);
    if (!language.empty()) {
        AppendGroup(file_, language + "File", file_.GetInt(language, "FileCount"), list, cut);
    }
    return list;
}

ManifestFile UpdateManifest::File(const std::string& section) const {
    ManifestFile file;
    file.section = section;
    const IniFile::Section* found = file_.FindSection(section);
    file.name = file_.GetString(found, "Name");
    file.url = file_.GetString(found, "URL");
    file.size = file_.GetInt(found, "Size");
    file.hash = file_.GetString(found, "Hash");
    file.sha256 = file_.GetString(found, "SHA256");
    file.subcatalog = file_.GetString(found, "Subcatalog");
    file.destPath = file_.GetString(found, "DestPath");
    return file;
}

std::string UpdateManifest::OfferedVersion() const {
    return file_.GetString("UPDATE", "Version");
}

}  // namespace lumo::updater
