/*
 * Makes zip archives for tests in two stages. WriteZip packs entries through libarchive, and the
 * two setters then patch bytes of the finished file. Both setters go through EditEntry, which
 * loads the whole archive, finds the entry's central directory header and passes its offset and
 * the local header's to a small edit. An archive therefore has to be written and closed before a
 * setter is called on it.
 */
#include "tests/support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

namespace lumo::test {

bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, ZipOptions options) {
    std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
    if (!out) return false;
    archive_write_set_format_zip(out.get());
    archive_write_set_format_option(out.get(), "zip", "compression",
                                    options.deflate ? "deflate" : "store");
    if (options.zip64) archive_write_set_format_option(out.get(), "zip", "zip64", "1");
    if (archive_write_open_filename(out.get(), path.c_str()) != ARCHIVE_OK) return false;
    for (const ZipEntry& item : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.type) {
            case ZipEntry::Type::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
                break;
            case ZipEntry::Type::Folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ZipEntry::Type::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), item.content.c_str());
                break;
        }
        archive_entry_set_perm(entry.get(), item.mode);
        // A warning is let through; only codes below ARCHIVE_WARN give up. Type and size have to
        // be set by now, because libarchive writes the header from them.
        if (archive_write_header(out.get(), entry.get()) < ARCHIVE_WARN) return false;
        if (item.type == ZipEntry::Type::File && !item.content.empty() &&
            archive_write_data(out.get(), item.content.data(), item.content.size()) < 0) {
            return false;
        }
    }
    // Closing writes the central directory, so its result decides. The deleter would close the
    // archive too, but its result would be lost.
    return archive_write_close(out.get()) == ARCHIVE_OK;
}

namespace {

// Each byte goes through unsigned char, or a negative char would spread its sign over the higher
// bits. The bytes 50 4b 01 02 give 0x02014b50.
uint32_t Read32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}
uint16_t Read16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}
void Write32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// Calls `edit` with the offset of the central directory header of `name` and of its local
// header, then writes the archive back.
bool EditEntry(const std::string& path, const std::string& name,
               const std::function<void(std::string&, size_t central, size_t local)>& edit) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Tries each offset that leaves room for the 46 fixed bytes of a central header. A file that
    // is empty or cannot be read skips the loop and gives false.
    for (size_t at = 0; at + 46 <= bytes.size(); ++at) {
        if (Read32(bytes, at) != 0x02014b50) continue;
        const size_t nameLength = Read16(bytes, at + 28);
        // The whole name has to match, length included, so looking for "a" passes over "a.txt". Of
        // two entries with the same name the first is edited.
        if (at + 46 + nameLength > bytes.size() || bytes.compare(at + 46, nameLength, name) != 0)
            continue;
        const size_t local = Read32(bytes, at + 42);
        if (local + 30 > bytes.size()) return false;
        edit(bytes, at, local);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return true;
    }
    return false;
}

}  // namespace

bool SetZipEntryMode(const std::string& path, const std::string& name, uint32_t mode) {
    return EditEntry(path, name, [mode](std::string& bytes, size_t central, size_t) {
        bytes[central + 5] = 3;  // made by: Unix, so that the mode counts
        // The Unix mode is the upper half of this field: 0100644 is 0x81a4 and is stored as
        // 0x81a40000, which also clears the lower half.
        Write32(bytes, central + 38, mode << 16);
    });
}

bool SetZipEntryDeclaredSize(const std::string& path, const std::string& name, uint32_t size) {
    return EditEntry(path, name, [size](std::string& bytes, size_t central, size_t local) {
        // Both headers get the same false size, while the packed data and its compressed size stay
        // as they were.
        Write32(bytes, central + 24, size);
        Write32(bytes, local + 22, size);
    });
}

}  // namespace lumo::test
