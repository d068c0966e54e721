#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace lumo::test {

// A chain of folders, one inside the other, as an archive's extraction can leave it: deeper or
// longer than any path may name (PATH_MAX), so it is built level by level relative to open
// descriptors.
struct DeepTree {
    size_t levels = 0;
    std::string name;     // every level's folder name
    size_t siblings = 0;  // folders beside each level's next one, each holding a file
    // Modes given to levels (0: the first below the top) once their contents are made.
    std::map<size_t, mode_t> modes = {};
    std::string linkTarget = {};  // when set, the bottom folder holds a link to it

    // The length of the bottom folder's path below the top.
    size_t PathLength() const { return levels * (name.size() + 1); }
};

namespace detail {
inline bool WriteFileAt(int folder, const char* name, const std::string& bytes) {
    const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}
}  // namespace detail

// Builds `tree` in the folder `top` (made when missing), with a file at the bottom. False when
// the system refused a step.
inline bool BuildDeepTree(const std::filesystem::path& top, const DeepTree& tree) {
    std::error_code ec;
    std::filesystem::create_directories(top, ec);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    for (size_t level = 0; level < tree.levels; ++level) {
        bool made = true;
        for (size_t i = 0; made && i < tree.siblings; ++i) {
            const std::string sibling = "s" + std::to_string(i);
            const int inner =
                ::mkdirat(fd, sibling.c_str(), 0755) == 0
                    ? ::openat(fd, sibling.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : -1;
            made = inner >= 0 && detail::WriteFileAt(inner, "file", "x");
            if (inner >= 0) ::close(inner);
        }
        const int next = made && ::mkdirat(fd, tree.name.c_str(), 0755) == 0
                             ? ::openat(fd, tree.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        // The folder that holds this level is done with: its mode may shut it now. The top's stays.
        if (level > 0) {
            const auto mode = tree.modes.find(level - 1);
            if (mode != tree.modes.end() && ::fchmod(fd, mode->second) != 0) made = false;
        }
        ::close(fd);
        if (next < 0 || !made) {
            if (next >= 0) ::close(next);
            return false;
        }
        fd = next;
    }
    bool bottom = detail::WriteFileAt(fd, "bottom.bin", "bottom");
    if (!tree.linkTarget.empty())
        bottom = bottom && ::symlinkat(tree.linkTarget.c_str(), fd, "link") == 0;
    if (const auto mode = tree.modes.find(tree.levels - 1);
        tree.levels > 0 && mode != tree.modes.end()) {
        bottom = bottom && ::fchmod(fd, mode->second) == 0;
    }
    ::close(fd);
    return bottom;
}

}  // namespace lumo::test
