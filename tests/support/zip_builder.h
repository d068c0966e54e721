#pragma once

#include <cstdint>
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
    bool zip64 = false;   // zip64 records even where the sizes would not need them
    bool deflate = true;  // else stored
};

// Writes a zip archive with `entries` in this order. False when the archive library refused.
bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries,
              ZipOptions options = {});

// Rewrites, in the zip archive at `path`, what the central directory says of the entry
// `name`: its Unix mode (file type included: what no packer writes, a device node or a pipe)
// or its uncompressed size (an archive that lies about what it holds; the local header is
// rewritten too). False when the entry is not found.
bool SetZipEntryMode(const std::string& path, const std::string& name, uint32_t mode);
bool SetZipEntryDeclaredSize(const std::string& path, const std::string& name, uint32_t size);

}  // namespace lumo::test
