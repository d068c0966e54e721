#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace lumo::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("lumo-lock-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old != nullptr) saved_ = old;
        hadOld_ = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (hadOld_) {
            ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    using Outcome = SingleInstanceLock::Outcome;
    Outcome first;
    auto lock = SingleInstanceLock::Acquire("Lumo_Test_Mutex", first);
    ASSERT_EQ(first, Outcome::Acquired);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(SingleInstanceLock::PathFor("Lumo_Test_Mutex"),
              (dir_ / "Lumo_Test_Mutex.lock").string());

    Outcome second;
    EXPECT_EQ(SingleInstanceLock::Acquire("Lumo_Test_Mutex", second), nullptr);
    EXPECT_EQ(second, Outcome::HeldElsewhere);

    Outcome other;
    EXPECT_NE(SingleInstanceLock::Acquire("Lumo_Other_Mutex", other), nullptr);
    EXPECT_EQ(other, Outcome::Acquired);

    lock.reset();
    Outcome again;
    EXPECT_NE(SingleInstanceLock::Acquire("Lumo_Test_Mutex", again), nullptr);
    EXPECT_EQ(again, Outcome::Acquired);
}

TEST_F(SingleInstanceTest, UnwritableLockFolderLetsTheProgramRun) {
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "missing" / "folder").c_str(), 1);
    SingleInstanceLock::Outcome outcome;
    EXPECT_EQ(SingleInstanceLock::Acquire("Lumo_Test_Mutex", outcome), nullptr);
    EXPECT_EQ(outcome, SingleInstanceLock::Outcome::Unavailable);
}

// Without a runtime folder the lock lives in the temporary folder, which other accounts can
// write into too: only a real folder of this user's is trusted.
TEST_F(SingleInstanceTest, FallbackFolderIsUsedOnlyWhenItIsThisUsersOwn) {
    ::unsetenv("XDG_RUNTIME_DIR");
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
    const std::filesystem::path folder = dir_ / ("lumo-" + std::to_string(::getuid()));
    namespace fs = std::filesystem;
    using Outcome = SingleInstanceLock::Outcome;

    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool usable;
        bool needsRoot = false;  // only root can make a folder for another account
    };
    const Case cases[] = {
        {"missing: made 0700", [] {}, true},
        {"ours but open to others: closed to 0700",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all);
         },
         true},
        {"a link to a folder of ours", [&] {
             fs::create_directory(dir_ / "elsewhere");
             fs::create_directory_symlink(dir_ / "elsewhere", folder);
         },
         false},
        {"a plain file", [&] { std::ofstream(folder) << "x"; }, false},
        {"owned by another account", [&] {
             fs::create_directory(folder);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::remove_all(dir_ / "elsewhere", ec);
        c.prepare();
        Outcome outcome;
        auto lock = SingleInstanceLock::Acquire("Lumo_Test_Mutex", outcome);
        EXPECT_EQ(outcome, c.usable ? Outcome::Acquired : Outcome::Unavailable);
        EXPECT_EQ(lock != nullptr, c.usable);
        if (c.usable) {
            EXPECT_EQ(SingleInstanceLock::PathFor("Lumo_Test_Mutex"),
                      (folder / "Lumo_Test_Mutex.lock").string());
            struct stat info {};
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else {
            EXPECT_FALSE(fs::exists(folder / "Lumo_Test_Mutex.lock"));
            EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "Lumo_Test_Mutex.lock"));
        }
    }
    if (oldTmp != nullptr) {
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

}  // namespace
}  // namespace lumo::platform
