#include "device_link/adb_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace lumo {
namespace {

// An adb in PATH that is not the broken link's own folder.
std::string FindSystemAdb(const std::filesystem::path& ownFolder) {
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::filesystem::path folder = folders.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would make the link depend on where the client runs.
        if (folder.empty() || folder.is_relative()) continue;
        std::error_code error;
        if (std::filesystem::equivalent(folder, ownFolder, error)) continue;
        const std::filesystem::path candidate = folder / "adb";
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

}  // namespace

std::string RepairAdbLink(const std::string& adbPath) {
    struct stat link {};
    struct stat target {};
    if (::lstat(adbPath.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
    if (::stat(adbPath.c_str(), &target) == 0) return {};
    // Only the link is ours to change, and only this user's own.
    if (link.st_uid != ::geteuid()) return adbPath;
    const std::filesystem::path own = std::filesystem::path(adbPath).parent_path();
    const std::string adb = FindSystemAdb(own);
    if (adb.empty()) return adbPath;
    // Made beside it and renamed over it: the link is never missing meanwhile.
    const std::string fresh = adbPath + ".relink";
    ::unlink(fresh.c_str());
    if (::symlink(adb.c_str(), fresh.c_str()) != 0) return adbPath;
    if (::rename(fresh.c_str(), adbPath.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return adbPath;
    }
    return {};
}

}  // namespace lumo
