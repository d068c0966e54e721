/*
 * Lays out a link, a plain program or nothing at all in a temporary folder, calls RepairAdbLink on
 * that path, and compares both the returned text and what is on disk afterwards. Each table row
 * brings its own arrangement and its own PATH, which ScopedPath keeps in place for the length of
 * that row. A small script under usr/bin plays the system's adb.
 */
#include "device_link/adb_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// PATH for one test, put back afterwards.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& path) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

  private:
    std::string old_;
};

// The folders are made first because ofstream creates a file but no folder, and the execute bit is
// set last because a newly written file has none.
void Executable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
}

TEST(AdbLink, ADanglingLinkIsPointedAtTheSystemsAdbAndNothingElseIsTouched) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& adb, const fs::path& system)> arrange;
        std::string path;  // PATH, with {sys} for the folder holding a system adb
        // Also true for the link that worked from the start, since only the final target is
        // compared.
        bool repaired;     // the link leads to the system's adb afterwards
        bool stillBroken;  // the call names the link as still pointing nowhere
    };
    const Case cases[] = {
        {"dangling, adb in PATH",
         [](const fs::path& adb, const fs::path&) { fs::create_symlink("/nonexistent/adb", adb); },
         "relative:{sys}", true, false},
        {"dangling, no adb anywhere",
         [](const fs::path& adb, const fs::path&) { fs::create_symlink("/nonexistent/adb", adb); },
         "/nonexistent", false, true},
        {"dangling, only the link's own folder in PATH",
         [](const fs::path& adb, const fs::path&) { fs::create_symlink("/nonexistent/adb", adb); },
         "{own}", false, true},
        {"a link that works is left alone",
         [](const fs::path& adb, const fs::path& system) {
             fs::create_symlink(system / "adb", adb);
         },
         "{sys}", true, false},
        {"a program of its own is left alone",
         [](const fs::path& adb, const fs::path&) { Executable(adb); }, "{sys}", false, false},
        {"nothing there: nothing to mend", [](const fs::path&, const fs::path&) {}, "{sys}", false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path own = dir.Path() / "app" / "adb";
        const fs::path system = dir.Path() / "usr" / "bin";
        fs::create_directories(own);
        Executable(system / "adb");
        const fs::path adb = own / "adb";
        c.arrange(adb, system);
        std::string path = c.path;
        // Only the first occurrence of each key is replaced. relative:{sys} becomes a relative
        // entry followed by the absolute system folder, so the adb is not in the first entry.
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{sys}", system.string()},
              std::pair<std::string, std::string>{"{own}", own.string()}}) {
            if (const size_t at = path.find(key); at != std::string::npos)
                path.replace(at, key.size(), value);
        }
        ScopedPath scoped(path);
        const std::string broken = RepairAdbLink(adb.string());
        EXPECT_EQ(broken, c.stillBroken ? adb.string() : std::string());
        std::error_code error;
        // read_symlink gives the stored target without following it, so a link that still dangles
        // can be compared too. With the error_code overloads, a path that does not exist yields
        // false instead of an exception.
        EXPECT_EQ(fs::is_symlink(adb, error) && fs::read_symlink(adb, error) == system / "adb",
                  c.repaired);
        EXPECT_FALSE(fs::exists(adb.string() + ".relink", error)) << "no leftover beside it";
    }
}

}  // namespace
}  // namespace lumo
