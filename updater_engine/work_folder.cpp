/*
 * Chooses the folder the updaters write to, touching the disk only once the program folder is
 * refused. The one-argument form feeds the data home and a writability test to the other, which
 * returns the program folder if a private one can't be had.
 */
#include "updater_engine/work_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/special_folders.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;

// A folder of this user's own (not a link someone left there), readable by nobody else.
bool MakePrivateFolder(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    struct stat info {};
    // Decides alone, so errors from creating the folder go unread; lstat sees a link as itself.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    // 0755 becomes 0700; 0700 needs no chmod.
    return (info.st_mode & 077) == 0 || ::chmod(path.c_str(), info.st_mode & 0700) == 0;
}

}  // namespace

std::string WorkFolderFor(const std::string& programDirectory, const std::string& dataHome,
                          const std::function<bool(const std::string&)>& writable) {
    if (writable(programDirectory) || dataHome.empty() || dataHome.front() != '/')
        return programDirectory;
    const std::string work = dataHome + "/lumo/";
    // Without the final slash, since "lumo/" would make lstat follow a link.
    if (!MakePrivateFolder(work.substr(0, work.size() - 1))) return programDirectory;
    // An OTA package's script may call the adb beside it, as it finds it in the program folder.
    const std::string link = work + "adb";
    std::error_code error;
    // A dangling link counts as present and stays; failing to link still returns the work folder.
    if (!fs::exists(fs::symlink_status(link, error)))
        fs::create_directory_symlink(programDirectory + "adb", link, error);
    return work;
}

bool PackageManaged(const std::string& programDirectory) {
    const auto below = [&](const char* folder) {
        return programDirectory.compare(0, std::char_traits<char>::length(folder), folder) == 0;
    };
    // "/usr/lib/lumo/" passes, "/usr/local/lumo/" doesn't.
    return below("/usr/") && !below("/usr/local/");
}

std::string WorkFolderFor(const std::string& programDirectory) {
    return WorkFolderFor(programDirectory,
                         platform::GetSpecialFolder(platform::SpecialFolder::LocalAppData),
                         [](const std::string& folder) {
                             return !PackageManaged(folder) && ::access(folder.c_str(), W_OK) == 0;
                         });
}

}  // namespace lumo::updater
