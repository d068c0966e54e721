// lumo-make-manifest: writes an update manifest ("UpdateConfig.ini" for the flash updater,
// "UpdateConfig_OTA.ini" for the OTA updater) from a folder of files, with each file's
// address under a base address, its size, its MD5 and its SHA-256 digest; signed with the
// publisher's key when asked to.
//
//   lumo-make-manifest keygen KEYFILE
//   lumo-make-manifest flash BASE_URL FOLDER -o UpdateConfig.ini [--language ID=SECTION]...
//                      [--default SECTION] [--sign KEYFILE [--expires DAYS]]
//   lumo-make-manifest ota BASE_URL FOLDER -o UpdateConfig_OTA.ini --version V --from C...
//                      [--language ID=SECTION]... [--default SECTION] [--sign KEYFILE [--expires
//                      DAYS]]
//
// keygen writes a new Ed25519 private key to KEYFILE (readable by its owner only; never
// over an existing file) and prints the [Trust] lines for "UpdateServerConfig.ini".
// --sign writes Serial=<signing time in seconds> (and with --expires, Expires=<seconds>) into
// the manifest's [UPDATE] section, then the detached signature of the manifest's exact bytes
// beside it as <manifest>.sig (base64, one line).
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/text_conversion.h"
#include "updater_engine/file_digest.h"
#include "updater_engine/manifest_trust.h"
#include "updater_engine/update_config.h"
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
    std::string signingKey;
    std::string expiresDays;
};

void PrintUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: lumo-make-manifest keygen KEYFILE\n"
        "       lumo-make-manifest flash BASE_URL FOLDER -o FILE [--language ID=SECTION]... "
        "[--default SECTION]\n"
        "                          [--sign KEYFILE [--expires DAYS]]\n"
        "       lumo-make-manifest ota BASE_URL FOLDER -o FILE --version V --from CURRENT...\n"
        "                          [--language ID=SECTION]... [--default SECTION]\n"
        "                          [--sign KEYFILE [--expires DAYS]]\n"
        "       lumo-make-manifest --help | --version\n");
}

int Usage() {
    PrintUsage(stderr);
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
    std::string sha256;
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
    if (first == ' ' || last == ' ' || first == '"' || first == '\'' || last == '"' || last == '\'')
        return false;
    return lumo::platform::ConvertEncoding(name, "UTF-8", "UTF-8") == name;
}

bool Describe(const fs::path& path, const std::string& destPath, FileEntry& entry) {
    entry.name = path.filename().string();
    if (!IsManifestName(entry.name)) return Fail("not a plain file name: " + path.string());
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (error) return Fail("cannot read " + path.string());
    if (size > UINT32_MAX)
        return Fail("a manifest cannot announce files of 4 GiB or more: " + path.string());
    entry.size = static_cast<uint32_t>(size);
    lumo::updater::DigestOptions noRests;
    noRests.sleep = [](std::chrono::milliseconds) {};
    uint8_t digest[16];
    uint8_t sha256[32];
    if (lumo::updater::ComputeFileDigests(path.c_str(), digest, sha256, noRests) == 0) {
        return Fail("cannot read " + path.string());
    }
    entry.hash = lumo::updater::DigestToHex(digest);
    entry.sha256 = lumo::updater::BytesToHex(sha256, sizeof sha256);
    entry.destPath = destPath;
    return true;
}

// The regular files of `folder`, by name; none when it does not exist.
bool FilesOf(const fs::path& folder, const std::string& destPath, std::vector<FileEntry>& out) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return true;
    std::vector<fs::path> paths;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        if (item.is_symlink() || !item.is_regular_file())
            return Fail("not a plain file: " + item.path().string());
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
           "\r\nSize=" + std::to_string(file.size) + "\r\nHash=" + file.hash +
           "\r\nSHA256=" + file.sha256 + "\r\nDestPath=" + file.destPath + "\r\nSubcatalog=\r\n";
}

bool Write(const Options& options) {
    // A key that cannot sign is found before anything is written.
    if (!options.signingKey.empty()) {
        std::string publicKey, error;
        if (!lumo::updater::PublicKeyOf(options.signingKey, publicKey, error)) return Fail(error);
    }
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
            if (!item.is_directory() || item.is_symlink())
                return Fail("not a language folder: " + item.path().string());
            if (section.empty() || section.find_first_of(" \t[]=;\r\n\"'") != std::string::npos) {
                return Fail("not a section name: " + section);
            }
            // Its sections must not be taken for the manifest's own.
            std::string folded = section;
            for (char& c : folded)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
        if (times > 1)
            return Fail("two files are called " + name + "; they would share one address");
    }
    if (!options.defaultSection.empty() && !languages.count(options.defaultSection)) {
        return Fail("no folder languages/" + options.defaultSection);
    }

    // A signed manifest says when it was signed, so that an updater can refuse an older one
    // that a server replays, and until when it may be used, so that one cannot be held back.
    std::string trust;
    if (!options.signingKey.empty()) {
        const uint64_t serial = static_cast<uint64_t>(std::time(nullptr));
        // And which updater it is for: one key signs both kinds, and a manifest of one kind
        // served in the other's place must not pass.
        trust = std::string("Manifest=") +
                (options.kind == "flash" ? lumo::updater::kFlashManifestName
                                         : lumo::updater::kOtaManifestName) +
                "\r\nSerial=" + std::to_string(serial) + "\r\n";
        if (!options.expiresDays.empty()) {
            const uint64_t days = std::stoull(options.expiresDays);
            trust += "Expires=" + std::to_string(serial + days * 86400) + "\r\n";
        }
    }

    std::string text = "; Written by lumo-make-manifest.\r\n";
    const bool flash = options.kind == "flash";
    if (flash) {
        if (!trust.empty())
            text += std::string("[") + lumo::updater::kManifestUpdateSection + "]\r\n" + trust;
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
        if (!image.empty() || !common.empty())
            return Fail("common/ and image/ belong to a flash manifest");
        if (options.version.empty() || options.from.empty())
            return Fail("--version and --from are needed");
        text += std::string("[") + lumo::updater::kManifestUpdateSection +
                "]\r\nVersion=" + options.version + "\r\n" + trust;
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
                text +=
                    Section(section + "File" + std::to_string(i + 1), files[i], options.baseUrl);
            }
        }
    }
    std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Fail("cannot write " + options.output.string());
    if (options.signingKey.empty()) return true;

    // The signature covers exactly the bytes written, and goes beside them.
    std::string signature;
    std::string signError;
    const fs::path signaturePath = options.output.string() + lumo::updater::kSignatureSuffix;
    if (!lumo::updater::SignDetached(options.signingKey, text, signature, signError))
        return Fail(signError);
    std::ofstream sig(signaturePath, std::ios::binary | std::ios::trunc);
    sig << signature;
    sig.close();
    if (!sig) return Fail("cannot write " + signaturePath.string());
    return true;
}

int KeyGen(const std::string& keyPath) {
    std::string publicKey;
    std::string error;
    if (!lumo::updater::GenerateSigningKey(keyPath, publicKey, error)) {
        Fail(error);
        return 1;
    }
    std::fprintf(
        stderr,
        "lumo-make-manifest: private key written to %s; keep it secret and off the update server.\n"
        "Put these lines into UpdateServerConfig.ini beside the updaters:\n",
        keyPath.c_str());
    std::printf("[%s]\nPublicKey=%s\n", lumo::updater::kTrustSection, publicKey.c_str());
    return 0;
}

bool IsDayCount(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        PrintUsage(stdout);
        return 0;
    }
    // Alone only: after "ota", --version is the version the manifest offers.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("lumo-make-manifest %s\n", LUMO_VERSION);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "keygen") return KeyGen(argv[2]);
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
        } else if (arg == "--sign") {
            options.signingKey = value;
        } else if (arg == "--expires") {
            if (!IsDayCount(value)) return Usage();
            options.expiresDays = value;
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
    if (!options.expiresDays.empty() && options.signingKey.empty()) return Usage();
    return Write(options) ? 0 : 1;
}
