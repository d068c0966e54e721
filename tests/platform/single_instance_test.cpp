#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/unprivileged.h"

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

// Sets TMPDIR and unsets XDG_RUNTIME_DIR for as long as it lives.
class FallbackEnvironment {
  public:
    explicit FallbackEnvironment(const std::filesystem::path& tmp) {
        const char* old = std::getenv("TMPDIR");
        hadTmp_ = old != nullptr;
        if (hadTmp_) savedTmp_ = old;
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~FallbackEnvironment() {
        if (hadTmp_) {
            ::setenv("TMPDIR", savedTmp_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

  private:
    std::string savedTmp_;
    bool hadTmp_ = false;
};

// This user's private lock folders in `tmp` ("lumo-<uid>-XXXXXX").
std::vector<std::filesystem::path> PrivateFolders(const std::filesystem::path& tmp) {
    std::vector<std::filesystem::path> found;
    const std::string prefix = "lumo-" + std::to_string(::getuid()) + "-";
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(tmp, ec)) {
        if (item.path().filename().string().rfind(prefix, 0) == 0) found.push_back(item.path());
    }
    return found;
}

// A folder only this user may enter: a real folder (not a link), its own, mode 0700.
bool IsPrivateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 0777) == 0700;
}

// Without a runtime folder the lock lives in the temporary folder, which other accounts can
// write into too. The folder "lumo-<uid>" there is used only when it is a real folder of this
// user's, closed to others; anything else in its place (a link, a file, a folder open to others
// or another account's) is passed over for a private folder of this user's beside it, made
// under a name nobody can take first. The next start finds that folder again, so one copy
// still runs at a time, and nothing is written where the other account's folder or link leads.
TEST_F(SingleInstanceTest, FallbackFolderIsThisUsersOwnOrAPrivateOne) {
    const FallbackEnvironment environment(dir_);
    const std::filesystem::path folder = dir_ / ("lumo-" + std::to_string(::getuid()));
    namespace fs = std::filesystem;
    using Outcome = SingleInstanceLock::Outcome;

    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool named;              // the lock is in "lumo-<uid>"
        bool needsRoot = false;  // only root can make a folder for another account
    };
    const Case cases[] = {
        {"missing: made 0700", [] {}, true},
        {"ours and closed",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
         },
         true},
        {"ours but open to others",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all);
         },
         false},
        {"a link to a folder of ours",
         [&] {
             fs::create_directory(dir_ / "elsewhere");
             fs::create_directory_symlink(dir_ / "elsewhere", folder);
         },
         false},
        {"a plain file", [&] { std::ofstream(folder) << "x"; }, false},
        {"owned by another account",
         [&] {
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
        for (const fs::path& old : PrivateFolders(dir_)) fs::remove_all(old, ec);
        c.prepare();
        Outcome outcome;
        auto lock = SingleInstanceLock::Acquire("Lumo_Test_Mutex", outcome);
        ASSERT_EQ(outcome, Outcome::Acquired);
        ASSERT_NE(lock, nullptr);
        const fs::path held = fs::path(lock->Path()).parent_path();
        EXPECT_EQ(fs::path(lock->Path()).filename(), "Lumo_Test_Mutex.lock");
        EXPECT_TRUE(IsPrivateFolder(held)) << held;
        if (c.named) {
            EXPECT_EQ(held, folder);
        } else {
            EXPECT_EQ(PrivateFolders(dir_), std::vector<fs::path>{held});
            EXPECT_FALSE(fs::exists(folder / "Lumo_Test_Mutex.lock"));
            EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "Lumo_Test_Mutex.lock"));
        }
        // The next start finds the same lock.
        Outcome second;
        EXPECT_EQ(SingleInstanceLock::Acquire("Lumo_Test_Mutex", second), nullptr);
        EXPECT_EQ(second, Outcome::HeldElsewhere);
        lock.reset();
        auto again = SingleInstanceLock::Acquire("Lumo_Test_Mutex", second);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->Path(), (held / "Lumo_Test_Mutex.lock").string())
            << "the private folder is used again";
    }
}

// The review's way in: another account creates "lumo-<uid>" in the shared temporary folder
// before the user's first start. The user's programs still guard themselves, in a private
// folder of the user's own.
TEST_F(SingleInstanceTest, AFallbackFolderAnotherAccountMadeFirstIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a second account: run as root";
    namespace fs = std::filesystem;
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    fs::permissions(tmp, static_cast<fs::perms>(01777));
    const fs::path squatted = tmp / ("lumo-" + std::to_string(lumo::test::kNobody));
    fs::create_directory(squatted);
    fs::permissions(squatted, fs::perms::all);  // root's, open to all: as the other account left it
    const fs::path home = dir_ / "home";
    fs::create_directory(home);
    const bool guarded = lumo::test::RunUnprivileged(home, [&] {
        const FallbackEnvironment environment(tmp);
        SingleInstanceLock::Outcome first, second;
        auto lock = SingleInstanceLock::Acquire("Lumo_Update_Mutex", first);
        auto other = SingleInstanceLock::Acquire("Lumo_Update_Mutex", second);
        const bool ok = first == SingleInstanceLock::Outcome::Acquired && lock != nullptr &&
                        second == SingleInstanceLock::Outcome::HeldElsewhere &&
                        fs::path(lock->Path()).parent_path() != squatted &&
                        IsPrivateFolder(fs::path(lock->Path()).parent_path());
        if (!ok)
            std::fprintf(stderr, "first %d, second %d, lock %s\n", static_cast<int>(first),
                         static_cast<int>(second), lock ? lock->Path().c_str() : "none");
        return ok;
    });
    EXPECT_TRUE(guarded);
    EXPECT_TRUE(fs::is_empty(squatted)) << "nothing was written into the other account's folder";
}

}  // namespace
}  // namespace lumo::platform
