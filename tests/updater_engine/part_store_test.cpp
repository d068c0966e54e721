#include "updater_engine/part_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

#include "tests/support/cache_home.h"
#include "tests/support/temp_dir.h"
#include "updater_engine/download_lock.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using Outcome = DownloadLock::Outcome;

void Age(const std::string& path, int days) {
    const time_t when = ::time(nullptr) - days * 24 * 3600;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> NamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    return names;
}

// Two processes after one address take turns: the second waits, resting through the
// injected wait, until the first lets go; a cancel ends the wait.
TEST(DownloadLock, TheSecondWaitsForTheFirstOrItsCancel) {
    const test::TemporaryCacheHome cache;
    const std::string url = "http://127.0.0.1:1/shared.zip";
    DownloadLock first;
    ASSERT_EQ(first.Acquire(url, {}, nullptr), Outcome::kHeld);
    DownloadLock busy;
    EXPECT_EQ(busy.TryAcquire(url), Outcome::kBusy);

    Waits waits;
    int rests = 0;
    waits.sleep = [&](std::chrono::milliseconds duration) {
        EXPECT_EQ(duration, std::chrono::milliseconds(100));
        if (++rests == 3) first.Release();
    };
    DownloadLock second;
    EXPECT_EQ(second.Acquire(url, waits, [] { return false; }), Outcome::kHeld);
    EXPECT_EQ(rests, 3);

    DownloadLock third;
    int asked = 0;
    EXPECT_EQ(third.Acquire(url, waits, [&] { return ++asked == 2; }), Outcome::kCancelled);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(rests, 4) << "one rest between the two questions";

    DownloadLock other;
    EXPECT_EQ(other.Acquire("http://127.0.0.1:1/another.zip", {}, [] { return true; }),
              Outcome::kHeld)
        << "another address is not held";
    second.Release();
    EXPECT_EQ(third.Acquire(url, {}, nullptr), Outcome::kHeld);
}

// A lock that cannot be taken at all does not count as held: the part is then not shared.
TEST(DownloadLock, ALockThatCannotBeTakenLeavesThePartUnshared) {
    const test::TemporaryCacheHome cache;
    const std::string url = "http://127.0.0.1:1/image.zip";
    const std::string lockPath = PartialDownloadPath(url) + ".lock";
    const test::TempDir elsewhere;
    struct Case {
        const char* label;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a folder in its place", [&] { fs::create_directory(lockPath); }},
        {"a link in its place", [&] { fs::create_symlink(elsewhere.Path() / "lock", lockPath); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        DownloadLock lock;
        EXPECT_EQ(lock.TryAcquire(url), Outcome::kUnshared);
        EXPECT_EQ(lock.Acquire(url, {}, nullptr), Outcome::kUnshared) << "and is not waited for";
        EXPECT_FALSE(fs::exists(elsewhere.Path() / "lock")) << "nothing is made through a link";
        fs::remove(lockPath);
    }
    const test::TemporaryCacheHome nowhere;
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    ::setenv("HOME", "relative", 1);
    DownloadLock lock;
    EXPECT_EQ(lock.TryAcquire(url), Outcome::kUnshared) << "without a cache folder";
    ::setenv("HOME", home.c_str(), 1);
}

// The lock file goes with its holder when no part is left to guard (the body was delivered),
// and stays while a part waits for its rest.
TEST(DownloadLock, ItsFileGoesWhenNoPartIsLeft) {
    const test::TemporaryCacheHome cache;
    const std::string url = "http://127.0.0.1:1/image.zip";
    const std::string partial = PartialDownloadPath(url);
    {
        DownloadLock lock;
        ASSERT_EQ(lock.TryAcquire(url), Outcome::kHeld);
        test::WriteFile(partial, "half");
    }
    EXPECT_TRUE(fs::exists(partial + ".lock")) << "a part waits: its lock stays";
    {
        DownloadLock lock;
        ASSERT_EQ(lock.TryAcquire(url), Outcome::kHeld);
        RemovePart(partial);
        DownloadLock waiter;
        EXPECT_EQ(waiter.TryAcquire(url), Outcome::kBusy);
    }
    EXPECT_TRUE(NamesIn(cache.Path() / "lumo").empty());
    DownloadLock next;
    EXPECT_EQ(next.TryAcquire(url), Outcome::kHeld);
    DownloadLock another;
    EXPECT_EQ(another.TryAcquire(url), Outcome::kBusy) << "the new file is the one held";
}

// A part whose address no manifest names any more goes after a month without a new byte,
// unless a download holds it right now; lock files go whenever no part of theirs is kept
// and nobody holds them.
TEST(AbandonedPartialDownloads, GoAfterAMonthUnlessHeld) {
    const test::TemporaryCacheHome cache;
    struct Part {
        const char* url;
        int daysOld;  // -1: no part, only its lock file
        bool held;
        bool partStays;
        bool lockStays;
    };
    const Part parts[] = {
        {"http://127.0.0.1:1/old.zip", 31, false, false, false},
        {"http://127.0.0.1:1/old-but-fetched.zip", 31, true, true, true},
        {"http://127.0.0.1:1/recent.zip", 29, false, true, true},
        {"http://127.0.0.1:1/delivered.zip", -1, false, false, false},
        {"http://127.0.0.1:1/being-fetched.zip", -1, true, false, true},
    };
    std::vector<DownloadLock> locks;
    for (const Part& part : parts) {
        const std::string path = PartialDownloadPath(part.url);
        test::WriteFile(path + ".lock", "");
        if (part.daysOld >= 0) {
            test::WriteFile(path, "part");
            test::WriteFile(PartValidatorPath(path), "\"v\"");
            Age(path, part.daysOld);
        }
        if (part.held) {
            locks.emplace_back();
            ASSERT_EQ(locks.back().TryAcquire(part.url), Outcome::kHeld);
        }
    }
    ForgetAbandonedPartialDownloads();
    for (const Part& part : parts) {
        SCOPED_TRACE(part.url);
        const std::string path = PartialDownloadPath(part.url);
        EXPECT_EQ(fs::exists(path), part.partStays);
        EXPECT_EQ(fs::exists(PartValidatorPath(path)), part.partStays);
        EXPECT_EQ(fs::exists(path + ".lock"), part.lockStays);
    }
    DownloadLock again;
    EXPECT_EQ(again.TryAcquire(parts[4].url), Outcome::kBusy)
        << "a held lock is still held after the sweep";
}

}  // namespace
}  // namespace lumo::updater
