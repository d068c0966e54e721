#pragma once

#include <string>
#include <vector>

namespace lumo::test {

// One entry of a zip archive made for a test; names are written exactly as given, so an
// archive can hold what no honest packer would write.
struct ZipEntry {
    enum class Type { File, Folder, Symlink };  // zip has no hard links
    std::string name;
    std::string content;  // the link target for a symlink
    unsigned mode = 0644;
    Type type = Type::File;
};

struct ZipOptions {
    bool zip64 = false;    // zip64 records even where the sizes would not need them
    bool deflate = true;   // else stored
};

// Writes a zip archive with `entries` in this order. False when the archive library refused.
bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, ZipOptions options = {});

}  // namespace lumo::test
