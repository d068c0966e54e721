#include "tests/support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>

namespace lumo::test {

bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, ZipOptions options) {
    std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
    if (!out) return false;
    archive_write_set_format_zip(out.get());
    archive_write_set_format_option(out.get(), "zip", "compression", options.deflate ? "deflate" : "store");
    if (options.zip64) archive_write_set_format_option(out.get(), "zip", "zip64", "1");
    if (archive_write_open_filename(out.get(), path.c_str()) != ARCHIVE_OK) return false;
    for (const ZipEntry& item : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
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
        if (archive_write_header(out.get(), entry.get()) < ARCHIVE_WARN) return false;
        if (item.type == ZipEntry::Type::File && !item.content.empty() &&
            archive_write_data(out.get(), item.content.data(), item.content.size()) < 0) {
            return false;
        }
    }
    return archive_write_close(out.get()) == ARCHIVE_OK;
}

}  // namespace lumo::test
