#include "updater_engine/file_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "updater_engine/file_copy.h"
#include "updater_engine/manifest_trust.h"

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
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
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

// Copies `from` to a new file `to`; an existing `to` (a link included) is kept as it is.
void CopyIfAbsent(const std::string& from, const std::string& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          info.st_mode & 0777);
    if (fd < 0) return;
    const bool written = CopyInto(from, fd);
    if (::close(fd) != 0 || !written) ::unlink(to.c_str());
}

// Keeps the old version at `backup` unless a backup of that name is already there (or the
// backup folder does not exist). The old file stays in place until the new one is renamed
// over it, so the destination is never missing. A link is the cheap way; where it is refused
// (another file system, vfat or exFAT, protected hard links, a link limit) the old version is
// copied instead, never skipped. The copy keeps an existing backup as it is.
void KeepBackup(const std::string& file, const std::string& backup,
                const PlacementContext& context) {
    if (context.hardLink(file.c_str(), backup.c_str()) == 0) return;
    CopyIfAbsent(file, backup);
}

bool IsLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A sub-folder is relative and made of plain folder names: nothing that climbs out of the
// destination (".."), starts at a root or names a drive.
bool IsPlainSubcatalog(const std::string& subcatalog) {
    if (subcatalog.empty()) return true;
    if (subcatalog.front() == '/' || subcatalog.front() == '\\') return false;
    if (subcatalog.size() >= 2 && subcatalog[1] == ':') return false;
    size_t begin = 0;
    while (begin <= subcatalog.size()) {
        const size_t end = subcatalog.find_first_of("\\/", begin);
        const std::string part =
            subcatalog.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (part == ".." || part.find('\0') != std::string::npos) return false;
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return true;
}

// The folder names of `path` (either separator between them), empty ones and "." left out.
std::vector<std::string> FolderNames(const std::string& path) {
    std::vector<std::string> names;
    size_t begin = 0;
    while (begin <= path.size()) {
        const size_t end = path.find_first_of("\\/", begin);
        const std::string part =
            path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!part.empty() && part != ".") names.push_back(part);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return names;
}

// Whether an unsigned manifest may place `file` (DestPath trimmed to `destPath`): only below
// the program folder, written as "<INSTDIR>" and plain folder names with no link among them,
// and never over the files that say where updates come from and whom to trust. The other
// placeholders, absolute folders and ".." all lead out of it.
bool StaysInProgramFolder(const std::string& destPath, const ManifestFile& file,
                          const PlacementContext& context) {
    const std::string instdir = "<INSTDIR>";
    if (destPath.compare(0, instdir.size(), instdir) != 0) return false;
    // Judged on the destination as it is joined, with nothing between the three parts: a
    // protected name split across them ("<INSTDIR>Update" and "ServerConfig.ini") is the
    // same file.
    const std::string below = destPath.substr(instdir.size()) + file.subcatalog + file.name;
    if (below.find('<') != std::string::npos) return false;
    const std::vector<std::string> names = FolderNames(below);
    if (names.empty()) return false;
    std::string walked = context.appDirectory;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] == "..") return false;
        walked += names[i];
        if (IsLink(walked)) return false;
        walked += '/';
    }
    const std::string& placed = names.back();
    if (placed == "..") return false;
    // Compared without case: the program folder may lie on a file system that ignores it.
    return names.size() > 1 || (!EqualsIgnoringCase(placed, UpdateServerConfig::kFileName) &&
                                !EqualsIgnoringCase(placed, kTrustStateName));
}

}  // namespace

std::string ExpandFolderPlaceholders(const std::string& path, const PlacementContext& context) {
    if (path.empty()) return path;
    std::string result = path;
    ReplaceAll(result, "<INSTDIR>", context.appDirectory);
    for (const auto& [placeholder, folder] : kPlaceholders) {
        if (result.find(placeholder) == std::string::npos) continue;
        const std::string expanded =
            context.specialFolder ? context.specialFolder(folder) : std::string();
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
    if (!IsPlainSubcatalog(file.subcatalog)) return 0;
    if (!context.signedManifest && !StaysInProgramFolder(destPath, file, context)) return 0;

    const std::string destination =
        Slashed(ExpandFolderPlaceholders(destPath + file.subcatalog + file.name, context));
    // Only a full path names a place: a placeholder left unexpanded (or a relative path)
    // must not land wherever the updater happens to run.
    if (destination.empty() || destination.front() != '/') return 0;
    const std::string source = context.appDirectory + kDownloadFolder + "/" + file.name;
    const std::string backupFolder = context.appDirectory + kBackupFolder;
    const std::string backup = backupFolder + "/" + file.name;
    // A link where the file or its backup goes is somebody's way of making us write
    // elsewhere: the file is not placed.
    if (IsLink(destination) || IsLink(backupFolder) || IsLink(backup)) return 0;
    // Nor may a folder the Subcatalog names (a shared destination lets others plant one).
    std::string walked = Slashed(ExpandFolderPlaceholders(destPath, context));
    if (!walked.empty() && walked.back() != '/') walked += '/';
    for (size_t begin = 0; begin < file.subcatalog.size();) {
        const size_t end = file.subcatalog.find_first_of("\\/", begin);
        const std::string part = file.subcatalog.substr(
            begin, end == std::string::npos ? std::string::npos : end - begin);
        begin = end == std::string::npos ? file.subcatalog.size() : end + 1;
        if (part.empty() || part == ".") continue;
        walked += part;
        if (IsLink(walked)) return 0;
        walked += '/';
    }

    std::error_code ec;
    const auto status = fs::symlink_status(destination, ec);
    const bool replacing =
        fs::is_regular_file(status) && fs::file_size(destination, ec) != 0 && !ec;
    if (replacing) {
        if (EqualsIgnoringCase(file.name, context.ownExecutableName)) {
            // The running updater cannot replace itself: keep a backup and put the new
            // version beside it for a later start to take over.
            if (fs::is_directory(fs::symlink_status(backupFolder, ec))) {
                CopyReplacing(destination, backup, PlacedMode(destination, destination));
            }
            return CopyReplacing(source, destination + kOwnExecutableSuffix,
                                 PlacedMode(source, destination))
                       ? 1
                       : 0;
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
