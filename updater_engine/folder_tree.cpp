#include "updater_engine/folder_tree.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace lumo::updater {
namespace fs = std::filesystem;

bool RemoveFolderTree(const std::string& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // Emptying a folder needs its owner's write and search bits; listing it, the read bit.
    if ((info.st_mode & S_IRWXU) != S_IRWXU) ::chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (fs::is_directory(it->symlink_status(entryError))) {
            RemoveFolderTree(it->path().string());
        } else {
            fs::remove(it->path(), entryError);  // a link goes, what it points to stays
        }
    }
    ec.clear();
    return fs::remove(folder, ec) && !ec;
}

}  // namespace lumo::updater
