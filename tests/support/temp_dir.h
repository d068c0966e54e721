/*
 * Gives a test a folder that lives as long as its object, and helpers that write and read whole
 * files as unchanged bytes.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace lumo::test {

// A fresh folder under the system's temporary folder (or under `parent`), removed with
// everything in it.
class TempDir {
  public:
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::random_device random;
        // create_directories accepts a folder that already exists, so freshness rests on these two
        // random numbers alone.
        path_ = parent / ("lumo-test-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    // A test may have taken away the folder's write permission, which would keep its entries from
    // being deleted, so the owner's rights come back first. The error code overloads keep a
    // failure from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The folder as a program directory: with a trailing '/'.
    std::string Dir() const { return path_.string() + "/"; }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace lumo::test
