#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace lumo::test {

// Points the per-user cache at a temporary folder (under `parent`: on another disk, say) for
// the life of the object.
class TemporaryCacheHome {
  public:
    explicit TemporaryCacheHome(
        const std::filesystem::path& parent = std::filesystem::temp_directory_path())
        : dir_(parent) {
        const char* old = std::getenv("XDG_CACHE_HOME");
        if (old != nullptr) old_ = old;
        had_ = old != nullptr;
        ::setenv("XDG_CACHE_HOME", dir_.Path().c_str(), 1);
    }
    ~TemporaryCacheHome() {
        if (had_) {
            ::setenv("XDG_CACHE_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
    }
    std::filesystem::path Path() const { return dir_.Path(); }

  private:
    TempDir dir_;
    std::string old_;
    bool had_ = false;
};

}  // namespace lumo::test
