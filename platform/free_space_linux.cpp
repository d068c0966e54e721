#include <sys/statvfs.h>

#include <limits>

#include "platform/free_space.h"

namespace lumo::platform {

uint64_t FreeSpaceBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::numeric_limits<uint64_t>::max();
    // f_bavail, not f_bfree: the blocks kept for root are not ours to count on.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

uint64_t FreeInodes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0 || info.f_files == 0) return UINT64_MAX;
    return info.f_favail;
}

uint64_t FileSystemBlockBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return 0;
    return info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
}

}  // namespace lumo::platform
