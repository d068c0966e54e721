// lumo-make-manifest: writes an update manifest ("UpdateConfig.ini" for the flash updater,
// "UpdateConfig_OTA.ini" for the OTA updater) from a folder of files, with each file's
// address under a base address, its size and its MD5 digest.
//
//   lumo-make-manifest flash BASE_URL FOLDER -o UpdateConfig.ini [--language ID=SECTION]...
//                      [--default SECTION]
//   lumo-make-manifest ota BASE_URL FOLDER -o UpdateConfig_OTA.ini --version V --from C...
//                      [--language ID=SECTION]... [--default SECTION]
//
// FOLDER holds:
//   common/                  flash: files placed beside the programs (DestPath <INSTDIR>\)
//   languages/<SECTION>/     files of one language section, placed like the common ones
//   image/<archive>.zip      flash: the image archive; it is announced last in every language
//                            section (or last of the common files without languages), since
//                            the flash step unpacks the last file announced
//   package/<file>           ota: the package, offered to every --from version
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/text_conversion.h"
#include "updater_engine/file_digest.h"
#include "updater_engine/update_thread.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string kind;
    std::string baseUrl;
    fs::path folder;
    fs::path output;
    std::string version;
    std::vector<std::string> from;
    std::vector<std::pair<std::string, std::string>> languages;  // id, section
    std::string defaultSection;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: lumo-make-manifest flash BASE_URL FOLDER -o FILE [--language ID=SECTION]... [--default SECTION]\n"
                 "       lumo-make-manifest ota BASE_URL FOLDER -o FILE --version V --from CURRENT...\n"
                 "                          [--language ID=SECTION]... [--default SECTION]\n");
    return 2;
}

bool Fail(const std::string& message) {
    std::fprintf(stderr, "lumo-make-manifest: %s\n", message.c_str());
    return false;
}

// Blanks and bytes from 0x80 up escaped, so the address works in every client.
std::string Escaped(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x80 || c == '%' || c == '#' || c == '?') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

struct FileEntry {
    std::string name;
    uint32_t size = 0;
    std::string hash;
    std::string destPath;
};

// A name the updaters read back exactly as written: a plain file name in valid UTF-8, without
// control characters, brackets or "=", without blanks or quotes at its ends, and within the
// 511 characters a manifest value may hold.
bool IsManifestName(const std::string& name) {
    if (!lumo::updater::IsPlainFileName(name) || name.size() > 511) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '[' || c == ']' || c == '=') return false;
    }
    const char first = name.front();
    const char last = name.back();
    if (first == ' ' || last == ' ' || first == '"' || first == '\'' || last == '"' || last == '\'') return false;
    return lumo::platform::ConvertEncoding(name, "UTF-8", "UTF-8") == name;
}

bool Describe(const fs::path& path, const std::string& destPath, FileEntry& entry) {
    entry.name = path.filename().string();
    if (!IsManifestName(entry.name)) return Fail("not a plain file name: " + path.string());
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (error) return Fail("cannot read " + path.string());
    if (size > UINT32_MAX) return Fail("a manifest cannot announce files of 4 GiB or more: " + path.string());
    entry.size = static_cast<uint32_t>(size);
    lumo::updater::DigestOptions noRests;
    noRests.sleep = [](std::chrono::milliseconds) {};
    uint8_t digest[16];
    if (lumo::updater::ComputeFileMd5(path.c_str(), digest, noRests) == 0) return Fail("cannot read " + path.string());
    entry.hash = lumo::updater::DigestToHex(digest);
    entry.destPath = destPath;
    return true;
}

// The regular files of `folder`, by name; none when it does not exist.
bool FilesOf(const fs::path& folder, const std::string& destPath, std::vector<FileEntry>& out) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return true;
    std::vector<fs::path> paths;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        if (item.is_symlink() || !item.is_regular_file()) return Fail("not a plain file: " + item.path().string());
        paths.push_back(item.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        FileEntry entry;
        if (!Describe(path, destPath, entry)) return false;
        out.push_back(entry);
    }
    return true;
}

std::string Section(const std::string& name, const FileEntry& file, const std::string& baseUrl) {
    return "[" + name + "]\r\nName=" + file.name + "\r\nURL=" + baseUrl + "/" + Escaped(file.name) +
           "\r\nSize=" + std::to_string(file.size) + "\r\nHash=" + file.hash + "\r\nDestPath=" + file.destPath +
           "\r\nSubcatalog=\r\n";
}

bool Write(const Options& options) {
    const std::string placed = "<INSTDIR>\\";
    std::vector<FileEntry> common;
    std::vector<FileEntry> image;
    std::vector<FileEntry> package;
    std::map<std::string, std::vector<FileEntry>> languages;
    if (!FilesOf(options.folder / "common", placed, common)) return false;
    if (!FilesOf(options.folder / "image", "", image)) return false;
    if (!FilesOf(options.folder / "package", "", package)) return false;
    std::error_code error;
    if (fs::is_directory(options.folder / "languages", error)) {
        for (const auto& item : fs::directory_iterator(options.folder / "languages", error)) {
            const std::string section = item.path().filename().string();
            if (!item.is_directory() || item.is_symlink()) return Fail("not a language folder: " + item.path().string());
            if (section.empty() || section.find_first_of(" \t[]=;\r\n\"'") != std::string::npos) {
                return Fail("not a section name: " + section);
            }
            // Its sections must not be taken for the manifest's own.
            std::string folded = section;
            for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (folded == "common" || folded == "language" || folded == "update") {
                return Fail("a language section cannot be called " + section);
            }
            if (!FilesOf(item.path(), placed, languages[section])) return false;
        }
    }
    for (const auto& [id, section] : options.languages) {
        if (!languages.count(section)) return Fail("no folder languages/" + section);
    }
    // Every system language must reach a language section, or the image (announced there)
    // would never be fetched.
    if (!languages.empty() && options.defaultSection.empty()) {
        return Fail("languages/ needs --default SECTION for every other system language");
    }
    // All files go flat under the base address: one name, one file.
    std::map<std::string, int> seen;
    auto count = [&](const std::vector<FileEntry>& files) {
        for (const FileEntry& file : files) ++seen[file.name];
    };
    count(common);
    count(image);
    count(package);
    for (const auto& [section, files] : languages) count(files);
    for (const auto& [name, times] : seen) {
        if (times > 1) return Fail("two files are called " + name + "; they would share one address");
    }
    if (!options.defaultSection.empty() && !languages.count(options.defaultSection)) {
        return Fail("no folder languages/" + options.defaultSection);
    }

    std::string text = "; Written by lumo-make-manifest.\r\n";
    const bool flash = options.kind == "flash";
    if (flash) {
        if (image.size() != 1) return Fail("the flash manifest needs exactly one file in image/");
        if (!package.empty()) return Fail("package/ belongs to an OTA manifest");
        std::vector<FileEntry> commonFiles = common;
        if (languages.empty()) commonFiles.push_back(image[0]);
        text += "[COMMON]\r\nFileCount=" + std::to_string(commonFiles.size()) + "\r\n";
        for (size_t i = 0; i < commonFiles.size(); ++i) {
            text += Section("CommonFile" + std::to_string(i + 1), commonFiles[i], options.baseUrl);
        }
    } else {
        if (package.size() != 1) return Fail("the OTA manifest needs exactly one file in package/");
        if (!image.empty() || !common.empty()) return Fail("common/ and image/ belong to a flash manifest");
        if (options.version.empty() || options.from.empty()) return Fail("--version and --from are needed");
        text += "[UPDATE]\r\nVersion=" + options.version + "\r\n";
        for (const std::string& current : options.from) {
            text += Section(current + "-" + options.version, package[0], options.baseUrl);
        }
    }
    if (!languages.empty()) {
        text += "[LANGUAGE]\r\n";
        for (const auto& [id, section] : options.languages) text += id + "=" + section + "\r\n";
        if (!options.defaultSection.empty()) text += "Default=" + options.defaultSection + "\r\n";
        for (auto [section, files] : languages) {
            if (flash) files.push_back(image[0]);
            text += "[" + section + "]\r\nFileCount=" + std::to_string(files.size()) + "\r\n";
            for (size_t i = 0; i < files.size(); ++i) {
                text += Section(section + "File" + std::to_string(i + 1), files[i], options.baseUrl);
            }
        }
    }
    std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Fail("cannot write " + options.output.string());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    Options options;
    options.kind = argv[1];
    options.baseUrl = argv[2];
    options.folder = argv[3];
    if (options.kind != "flash" && options.kind != "ota") return Usage();
    while (!options.baseUrl.empty() && options.baseUrl.back() == '/') options.baseUrl.pop_back();
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "-o") {
            options.output = value;
        } else if (arg == "--version") {
            options.version = value;
        } else if (arg == "--from") {
            options.from.push_back(value);
        } else if (arg == "--default") {
            options.defaultSection = value;
        } else if (arg == "--language") {
            const size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0) return Usage();
            options.languages.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            return Usage();
        }
    }
    if (options.output.empty()) return Usage();
    return Write(options) ? 0 : 1;
}
