// Zip extraction on any bytes: whatever the archive holds, nothing lands outside the
// destination, only files and folders are made (no link, device node, pipe or socket), and
// no more is written than the archive declares.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "updater_engine/zip_extract.h"

namespace fs = std::filesystem;

namespace {

// The bytes the archive's entries declare, as far as the archive can be read.
uint64_t DeclaredBytes(const fs::path& archivePath) {
    std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
    archive_read_support_format_zip_seekable(in.get());
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) return 0;
    uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(in.get(), &entry) >= ARCHIVE_WARN) {
        if (archive_entry_size(entry) > 0)
            total += static_cast<uint64_t>(archive_entry_size(entry));
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path root =
        fs::temp_directory_path() / ("lumo-zip-fuzz-" + std::to_string(::getpid()));
    std::error_code error;
    fs::remove_all(root, error);
    fs::create_directories(root / "inside" / "Update", error);
    const fs::path archive = root / "archive.zip";
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    lumo::updater::ZWZipExtract(archive.string(), (root / "inside" / "Update").string());

    // Only the archive and the destination's tree are there, and everything in it is a plain
    // file or a folder, holding no more than the archive declared.
    for (const auto& item : fs::directory_iterator(root)) {
        LUMO_FUZZ_CHECK(item.path() == archive || item.path() == root / "inside");
    }
    for (const auto& item : fs::directory_iterator(root / "inside"))
        LUMO_FUZZ_CHECK(item.path() == root / "inside" / "Update");
    uint64_t written = 0;
    for (const auto& item : fs::recursive_directory_iterator(root / "inside", error)) {
        const fs::file_status status = item.symlink_status();
        LUMO_FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
        if (fs::is_regular_file(status)) written += item.file_size();
    }
    LUMO_FUZZ_CHECK(written <= DeclaredBytes(archive));
    fs::remove_all(root, error);
    return 0;
}
