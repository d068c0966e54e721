#include "updater_engine/file_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace lumo::updater {
namespace fs = std::filesystem;

namespace {

using platform::SpecialFolder;

constexpr std::pair<const char*, SpecialFolder> kPlaceholders[] = {
    {"<WINDIR>", SpecialFolder::Windows},
    {"<SYSDIR>", SpecialFolder::System},
    {"<FONTS>", SpecialFolder::Fonts},
    {"<PROGRAMFILES>", SpecialFolder::ProgramFiles},
    {"<COMMONFILES>", SpecialFolder::CommonFiles},
    {"<PROFILE>", SpecialFolder::Profile},
    {"<DOCUMENTS>", SpecialFolder::Documents},
    {"<DESKTOP>", SpecialFolder::Desktop},
    {"<STARTMENU>", SpecialFolder::StartMenu},
    {"<SMPROGRAMS>", SpecialFolder::Programs},
    {"<SMSTARTUP>", SpecialFolder::Startup},
    {"<SENDTO>", SpecialFolder::SendTo},
    {"<FAVORITES>", SpecialFolder::Favorites},
    {"<APPDATA>", SpecialFolder::AppData},
    {"<LOCAL_APPDATA>", SpecialFolder::LocalAppData},
};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string Slashed(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

std::string TrimSpace(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The process's umask, read without changing it (umask() would, for every thread).
mode_t CurrentUmask() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 022;
    char line[256];
    mode_t mask = 022;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

// Whether a file's content makes it a program: an ELF image or a script with "#!".
bool LooksExecutable(const std::string& path) {
    char head[4] = {};
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return false;
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return (got >= 2 && head[0] == '#' && head[1] == '!') ||
           (got == 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
}

// The permission bits the placed file gets: those of the file it replaces, so a program
// stays a program; for a new file, executable when its content is a program, as the umask
// allows.
mode_t PlacedMode(const std::string& source, const std::string& replaced) {
    struct stat info {};
    if (::stat(replaced.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 0777;
    return (LooksExecutable(source) ? 0777 : 0666) & ~CurrentUmask();
}

// Copies `from` to `to` through a temporary file beside `to` that is renamed over it, so
// `to` is either the old file or the complete new one. The new file gets `mode`.
bool CopyReplacing(const std::string& from, const std::string& to, mode_t mode) {
    std::error_code ec;
    const fs::path target(to);
    fs::path temp = target;
    temp += ".lumo-part";
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!synced) {
        fs::remove(temp, ec);
        return false;
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

// Keeps the old version at `backup` unless a backup of that name is already there (or the
// backup folder does not exist). The old file stays in place until the new one is renamed
// over it, so the destination is never missing. A link is the cheap way; where it is refused
// (another file system, vfat or exFAT, protected hard links, a link limit) the old version is
// copied instead, never skipped. The copy keeps an existing backup as it is.
void KeepBackup(const std::string& file, const std::string& backup, const PlacementContext& context) {
    if (context.hardLink(file.c_str(), backup.c_str()) == 0) return;
    std::error_code ec;
    fs::copy_file(file, backup, fs::copy_options::skip_existing, ec);
}

}  // namespace

std::string ExpandFolderPlaceholders(const std::string& path, const PlacementContext& context) {
    if (path.empty()) return path;
    std::string result = path;
    ReplaceAll(result, "<INSTDIR>", context.appDirectory);
    for (const auto& [placeholder, folder] : kPlaceholders) {
        if (result.find(placeholder) == std::string::npos) continue;
        const std::string expanded = context.specialFolder ? context.specialFolder(folder) : std::string();
        // A folder this system does not have names no place: nothing may land in "/".
        if (expanded.empty()) return {};
        ReplaceAll(result, placeholder, expanded);
    }
    return result;
}

std::string FileNameOfPath(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int UpdateFile(const ManifestFile& file, const PlacementContext& context) {
    const std::string destPath = TrimSpace(file.destPath);
    if (destPath.empty()) return 1;

    const std::string destination =
        Slashed(ExpandFolderPlaceholders(destPath + file.subcatalog + file.name, context));
    // Only a full path names a place: a placeholder left unexpanded (or a relative path)
    // must not land wherever the updater happens to run.
    if (destination.empty() || destination.front() != '/') return 0;
    const std::string source = context.appDirectory + kDownloadFolder + "/" + file.name;
    const std::string backup = context.appDirectory + kBackupFolder + "/" + file.name;

    std::error_code ec;
    const auto status = fs::status(destination, ec);
    const bool replacing = fs::is_regular_file(status) && fs::file_size(destination, ec) != 0 && !ec;
    if (replacing) {
        if (EqualsIgnoringCase(file.name, context.ownExecutableName)) {
            // The running updater cannot replace itself: keep a backup and put the new
            // version beside it for a later start to take over.
            fs::copy_file(destination, backup, fs::copy_options::overwrite_existing, ec);
            return CopyReplacing(source, destination + kOwnExecutableSuffix, PlacedMode(source, destination)) ? 1 : 0;
        }
        KeepBackup(destination, backup, context);
    }
    if (!file.subcatalog.empty()) {
        std::string folder = context.appDirectory + Slashed(file.subcatalog);
        folder.pop_back();
        fs::create_directory(folder, ec);
    }
    return CopyReplacing(source, destination, PlacedMode(source, destination)) ? 1 : 0;
}

}  // namespace lumo::updater
