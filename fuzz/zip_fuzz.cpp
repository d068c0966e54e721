// Zip extraction on any bytes: whatever the archive holds, nothing lands outside the
// destination and no link is created.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_target.h"
#include "updater_engine/zip_extract.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path root = fs::temp_directory_path() / ("lumo-zip-fuzz-" + std::to_string(::getpid()));
    std::error_code error;
    fs::remove_all(root, error);
    fs::create_directories(root / "inside" / "Update", error);
    const fs::path archive = root / "archive.zip";
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    lumo::updater::ZWZipExtract(archive.string(), (root / "inside" / "Update").string());

    // Only the archive and the destination's tree are there, and nothing in it is a link.
    for (const auto& item : fs::directory_iterator(root)) {
        LUMO_FUZZ_CHECK(item.path() == archive || item.path() == root / "inside");
    }
    for (const auto& item : fs::directory_iterator(root / "inside")) LUMO_FUZZ_CHECK(item.path() == root / "inside" / "Update");
    for (const auto& item : fs::recursive_directory_iterator(root / "inside", error)) {
        LUMO_FUZZ_CHECK(!item.is_symlink());
    }
    fs::remove_all(root, error);
    return 0;
}
