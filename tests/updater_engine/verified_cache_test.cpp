/*
 * Stores downloaded files in a small cache and checks when they come back, are refused, dropped or
 * evicted. A test writes a file to the download folder, takes its stamp, and passes claims, path
 * and stamp to Store; Holds and Fetch then answer for those claims. The stamp has to be taken
 * after the last write and before Store, since it ties the bytes on disk to the claims. The hooks
 * on the cache (hardLink, freeSpace, cancelled) stand in for another disk, a full disk or a
 * cancel, and stay set until a test replaces them.
 */
#include "updater_engine/verified_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/updater_engine/md5_hex.h"
#include "updater_engine/http_downloader.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;

// Size and MD5 come from the content while the name is the same for all, so two sets of claims
// differ only by size and digests. The SHA-256 is taken as given and stays empty unless a test
// passes one.
ManifestFile Claims(const std::string& content, const std::string& sha256 = "") {
    ManifestFile file;
    file.name = "image.zip";
    file.url = "http://127.0.0.1:1/image.zip";
    file.size = static_cast<uint32_t>(content.size());
    file.hash = test::Md5Hex(content);
    file.sha256 = sha256;
    return file;
}

// Sets when an entry was last used, as a run that long ago would have left it.
void LastUsedAt(const std::string& folder, const std::string& entry, time_t seconds) {
    // The time goes on the ".stamp" file beside the entry, not on the entry: changing the entry's
    // own times would make it look modified.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + entry + ".stamp").c_str(), times, 0), 0);
}

// Writes one byte into `path` as a later write would: its modification time moves on (set
// explicitly, since two writes within one clock tick would share a time).
void WriteLater(const std::string& path, size_t offset) {
    // Taken before the write, because the write itself moves the modification time that the new
    // one is counted from.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ::chmod(path.c_str(), 0600);
    {
        // Opening for both reading and writing keeps the content; out alone would truncate the
        // file and change its size as well.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write("X", 1);
    }
    // The access time stays, and the modification time moves by exactly one second: 100.5 becomes
    // 101.5.
    const struct timespec times[2] = {before.st_atim,
                                      {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The entry names in the cache folder, stamps left out.
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        // Only the last suffix counts, so "x.stamp" is left out while "x.stamp.tmp-1" would still
        // be listed.
        if (item.path().extension() != ".stamp") names.push_back(item.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted to make results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

class VerifiedCacheTest : public ::testing::Test {
  protected:
    // A file in the download folder, digested against its claims just now.
    FileStamp Downloaded(const std::string& name, const std::string& content) {
        // Called as an argument of Store, this has the file written and stamped before Store
        // starts. The dereference below relies on the file being there.
        test::WriteFile(downloads_.Path() / name, content);
        return *FileStamp::Of(Local(name));
    }
    std::string Local(const std::string& name) const { return (downloads_.Path() / name).string(); }

    // Declared before the cache, because members are built in this order and the cache takes this
    // folder's path.
    test::TempDir cacheFolder_;
    test::TempDir downloads_;
    // The limit of 1000 bytes is what the content sizes are chosen around: two files of 400 fit,
    // three do not, and one of 1001 never does.
    VerifiedCache cache_{cacheFolder_.Path().string(), 1000};
};

TEST_F(VerifiedCacheTest, AKeptFileIsLinkedBackForExactlyTheClaimsItWasVerifiedAgainst) {
    const std::string content(300, 'a');
    // This is not the content's real SHA-256, and the entry is still expected to be held: Store
    // takes the claims as already checked and relies on the stamp.
    const ManifestFile file = Claims(content, std::string(64, 'C'));
    cache_.Store(file, Local("image.zip"), Downloaded("image.zip", content));
    EXPECT_EQ(fs::hard_link_count(Local("image.zip")), 2u)
        << "one file under two names, no second copy";
    EXPECT_EQ(
        fs::status(Local("image.zip")).permissions() & fs::perms::all & ~fs::perms::owner_exec,
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read)
        << "kept bytes are read-only";
    // The next run empties its download folder first: that moves no stamp.
    fs::remove(Local("image.zip"));
    test::WriteFile(Local("image.zip"), "an older file in its place");

    const std::optional<FileStamp> placed = cache_.Fetch(file, Local("image.zip"));
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(test::ReadFile(Local("image.zip")), content);
    // The stamp Fetch returns must describe the placed file as it now is, so a caller can go on
    // using it as the verified one.
    EXPECT_EQ(FileStamp::Of(Local("image.zip")), placed);
    // The two names are the cache's and the new one; the older file at the destination was
    // replaced, not written into.
    EXPECT_EQ(fs::hard_link_count(Local("image.zip")), 2u);
    fs::remove(Local("image.zip"));
    EXPECT_TRUE(cache_.Holds(file));

    struct Other {
        const char* label;
        ManifestFile claims;
    };
    ManifestFile otherSize = file;
    // One byte off, 301 against 300, with both digests still matching.
    otherSize.size += 1;
    ManifestFile otherMd5 = file;
    otherMd5.hash = test::Md5Hex("b");
    ManifestFile otherSha = file;
    otherSha.sha256 = std::string(64, 'D');
    ManifestFile noSha = file;
    // Claims without a SHA-256 do not match an entry stored with one: a missing digest is a
    // difference, not a wildcard.
    noSha.sha256.clear();
    for (const Other& other : {Other{"size", otherSize}, Other{"MD5", otherMd5},
                               Other{"SHA-256", otherSha}, Other{"no SHA-256", noSha}}) {
        SCOPED_TRACE(other.label);
        EXPECT_FALSE(cache_.Holds(other.claims));
        EXPECT_FALSE(cache_.Fetch(other.claims, Local("other.zip")).has_value());
        // A miss must leave the destination untouched, without even an empty file.
        EXPECT_FALSE(fs::exists(Local("other.zip")));
    }
    ManifestFile lowerCase = file;
    lowerCase.sha256 = std::string(64, 'c');
    lowerCase.hash = test::Md5Hex(content);
    for (char& c : lowerCase.hash)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(cache_.Holds(lowerCase))
        << "digests compare without regard to case, as the check does";
}

// Whatever changed a kept file, even keeping its size, or through the download folder's name
// for it, shows in its stamp: the entry is dropped and never handed out.
TEST_F(VerifiedCacheTest, AnEntryChangedSinceItWasVerifiedIsDroppedNotUsed) {
    struct Case {
        const char* label;
        // Gets the path to tamper with: the entry in the cache, or the download's name for the
        // same file.
        std::function<void(const std::string& entry)> change;
    };
    const std::vector<Case> cases = {
        {"same size, rewritten", [](const std::string& entry) { WriteLater(entry, 10); }},
        {"grown",
         [](const std::string& entry) {
             ::chmod(entry.c_str(), 0600);  // kept read-only: only root could append without
             // The temporary stream closes at the end of this statement, so the added bytes are on
             // disk before the cache looks.
             std::ofstream(entry, std::ios::app) << "more";
         }},
        {"stamp garbled",
         [](const std::string& entry) { test::WriteFile(entry + ".stamp", "1 2 x"); }},
        {"stamp gone", [](const std::string& entry) { fs::remove(entry + ".stamp"); }},
        {"replaced by a link",
         [](const std::string& entry) {
             // The link leads to the very file that was stored, with the same bytes and size, so
             // being a link must be reason enough to drop the entry.
             fs::rename(entry, entry + "-moved");
             fs::create_symlink(entry + "-moved", entry);
         }},
    };
    const std::string content(200, 'k');
    const ManifestFile file = Claims(content);
    for (const bool throughTheDownload : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            SCOPED_TRACE(throughTheDownload ? "through the download's name" : "in the cache");
            // The second pass runs only the rewrite, which reaches the kept bytes because both
            // names share one file. The download has no stamp beside it, and replacing its name
            // would leave the entry as it was.
            if (throughTheDownload && std::string(c.label) != "same size, rewritten") continue;
            cache_.Store(file, Local("image.zip"), Downloaded("image.zip", content));
            const std::vector<std::string> entries = Entries(cacheFolder_.Path());
            ASSERT_EQ(entries.size(), 1u);
            c.change(throughTheDownload ? Local("image.zip")
                                        : (cacheFolder_.Path() / entries[0]).string());
            // Removing this name does not undo a change made through it. It also lets the check
            // after Fetch show that nothing was placed.
            fs::remove(Local("image.zip"));
            EXPECT_FALSE(cache_.Holds(file));
            EXPECT_FALSE(cache_.Fetch(file, Local("image.zip")).has_value());
            EXPECT_FALSE(fs::exists(Local("image.zip")));
            // Looks at the name itself without following it, so a link left behind would be
            // noticed wherever it leads.
            EXPECT_FALSE(fs::exists(fs::symlink_status(cacheFolder_.Path() / entries[0])));
            EXPECT_FALSE(fs::exists(cacheFolder_.Path() / (entries[0] + ".stamp")));
            // The renamed file has no ".stamp" suffix, so Entries would count it in the next round
            // and the expected single entry would be two.
            fs::remove(cacheFolder_.Path() / (entries[0] + "-moved"));
        }
    }
}

// A file put in the place of the checked one, as the link is made, shares only its name and
// length: it is neither kept under the claims nor handed out as the entry.
TEST_F(VerifiedCacheTest, AFileSwappedInAsTheLinkIsMadeIsNotTakenForTheVerifiedOne) {
    const std::string content(300, 'g');
    const ManifestFile file = Claims(content);
    // Other bytes of the same length where `path` was.
    auto swapIn = [](const std::string& path) {
        // Renaming a second file over the first puts a different file under the name, where
        // writing into it would have changed the linked one.
        test::WriteFile(path + ".other", std::string(300, 'B'));
        fs::rename(path + ".other", path);
    };
    struct Case {
        const char* label;
        bool whileStoring;  // else while fetching
    };
    for (const Case& c : {Case{"storing", true}, Case{"fetching", false}}) {
        SCOPED_TRACE(c.label);
        fs::remove(Local("image.zip"));
        cache_.Forget(file);
        // The hook of the round before would still swap files, and this round's preparing Store
        // needs a plain link.
        cache_.hardLink = ::link;
        if (!c.whileStoring)
            cache_.Store(file, Local("image.zip"), Downloaded("image.zip", content));
        // While storing, the source is swapped before the link, so the wrong file gets linked.
        // While fetching, the right file is linked and its new name is swapped afterwards. The
        // cache therefore has to check the result after linking, not just the source before it.
        cache_.hardLink = [&](const char* from, const char* to) {
            if (c.whileStoring) swapIn(from);
            const int linked = ::link(from, to);
            if (!c.whileStoring) swapIn(to);
            return linked;
        };
        if (c.whileStoring) {
            cache_.Store(file, Local("image.zip"), Downloaded("image.zip", content));
            EXPECT_FALSE(cache_.Holds(file));
            fs::remove(Local("image.zip"));
        }
        const std::optional<FileStamp> placed = cache_.Fetch(file, Local("image.zip"));
        EXPECT_FALSE(placed.has_value());
    }
}

TEST_F(VerifiedCacheTest, NothingChangedSinceItsDigestIsNotKept) {
    const std::string content(200, 'n');
    // The stamp is kept in a variable so that the append below makes it stale: Store has to
    // compare it with the file as it finds it.
    const FileStamp verified = Downloaded("image.zip", content);
    std::ofstream(Local("image.zip"), std::ios::app) << "written after the check";
    cache_.Store(Claims(content), Local("image.zip"), verified);
    EXPECT_TRUE(Entries(cacheFolder_.Path()).empty());

    const std::string large(1001, 'L');  // more than the whole cache may hold
    cache_.Store(Claims(large), Local("large.zip"), Downloaded("large.zip", large));
    EXPECT_TRUE(Entries(cacheFolder_.Path()).empty());
}

// On another disk nothing can be linked: the entry is a copy of its own, and so is what is
// fetched, so a change to the fetched file never reaches the kept one. A copy needs room.
TEST_F(VerifiedCacheTest, AcrossDisksEntriesAreCopiesBothWays) {
    int links = 0;
    // Fails the way link does between two file systems, which makes the cache fall back to
    // copying.
    cache_.hardLink = [&](const char*, const char*) {
        ++links;
        errno = EXDEV;
        return -1;
    };
    const std::string content(400, 'x');
    const ManifestFile file = Claims(content);
    cache_.Store(file, Local("image.zip"), Downloaded("image.zip", content));
    EXPECT_EQ(fs::hard_link_count(Local("image.zip")), 1u);
    fs::remove(Local("image.zip"));
    const std::optional<FileStamp> placed = cache_.Fetch(file, Local("image.zip"));
    ASSERT_TRUE(placed.has_value());
    // One attempt by Store and one by Fetch: each tries a link before it copies.
    EXPECT_EQ(links, 2);
    EXPECT_EQ(fs::hard_link_count(Local("image.zip")), 1u);
    EXPECT_EQ(test::ReadFile(Local("image.zip")), content);
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(Local("image.zip")).permissions()), 0666 & ~mask)
        << "as a downloaded file";
    // The fetched copy is a file of its own, so this write leaves the entry's stamp valid; through
    // a hard link it would have cost the entry.
    WriteLater(Local("image.zip"), 3);
    EXPECT_TRUE(cache_.Holds(file));

    // 300 bytes with 299 free is one short. The cache limit plays no part, since 400 + 300 stays
    // below 1000.
    const std::string other(300, 'y');
    std::string asked;
    cache_.freeSpace = [&](const std::string& folder) {
        asked = folder;
        return uint64_t{299};
    };
    cache_.Store(Claims(other), Local("other.zip"), Downloaded("other.zip", other));
    EXPECT_FALSE(cache_.Holds(Claims(other)));
    // Room is asked for where the copy would go, in the cache folder, not where the download lies.
    EXPECT_EQ(asked, cacheFolder_.Path().string());
}

TEST_F(VerifiedCacheTest, TheLeastRecentlyUsedGoFirstWhenTheLimitIsPassed) {
    const std::string a(400, 'a');
    const std::string b(400, 'b');
    const std::string c(400, 'c');
    cache_.Store(Claims(a), Local("a"), Downloaded("a", a));
    cache_.Store(Claims(b), Local("b"), Downloaded("b", b));
    const std::vector<std::string> two = Entries(cacheFolder_.Path());
    ASSERT_EQ(two.size(), 2u);
    // "a" was stored first but used more recently than "b".
    for (const std::string& entry : two) {
        // The content tells which entry is which, so the test need not know how entries are named.
        const bool isA = test::ReadFile(cacheFolder_.Path() / entry) == a;
        LastUsedAt(cacheFolder_.Path().string(), entry, isA ? 2000000000 : 1000000000);
    }
    cache_.Store(Claims(c), Local("c"), Downloaded("c", c));  // 1200 bytes: over the limit of 1000
    EXPECT_TRUE(cache_.Holds(Claims(a)));
    // Dropping "b" brings 1200 bytes down to 800, so eviction stops there and "a" stays.
    EXPECT_FALSE(cache_.Holds(Claims(b)));
    EXPECT_TRUE(cache_.Holds(Claims(c))) << "the newest stays";
    EXPECT_EQ(Entries(cacheFolder_.Path()).size(), 2u);

    // A fetch counts as a use.
    for (const std::string& entry : Entries(cacheFolder_.Path()))
        LastUsedAt(cacheFolder_.Path().string(), entry, 1000000000);
    // Both stamps were just set equally old; the fetch renews that of "a", which leaves "c" as the
    // oldest for the next eviction.
    ASSERT_TRUE(cache_.Fetch(Claims(a), Local("a-again")).has_value());
    // The file is still in the download folder from its first Store, so a current stamp is all it
    // needs.
    cache_.Store(Claims(b), Local("b"), *FileStamp::Of(Local("b")));
    EXPECT_TRUE(cache_.Holds(Claims(a)));
    EXPECT_FALSE(cache_.Holds(Claims(c)));
}

// A copy across disks gets a downloaded file's mode without touching the umask, which every
// thread shares: a file another thread makes meanwhile stays closed to others.
TEST_F(VerifiedCacheTest, ACopyAcrossDisksLeavesTheUmaskAlone) {
    cache_.hardLink = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    const std::string content(10, 'u');
    const ManifestFile file = Claims(content);
    cache_.Store(file, Local("image.zip"), Downloaded("image.zip", content));
    ASSERT_TRUE(cache_.Holds(file));
    // With 022 a new file gets 0666 & ~022 = 0644. Were the umask 0 even briefly, the other thread
    // would get 0666, which the 0022 test below catches.
    const mode_t mask = ::umask(022);
    std::atomic<bool> done{false};
    // A plain int will do: the other thread alone writes it, and it is read after the join.
    int open = 0;
    // Nothing between here and the join may leave the test early, as destroying a running thread
    // object ends the process.
    std::thread other([&] {
        for (int i = 0; !done; ++i) {
            // Fifty names are reused to keep the folder small. Each is unlinked first, because the
            // mode passed to open applies only to a file it creates.
            const std::string path = Local("other-" + std::to_string(i % 50));
            ::unlink(path.c_str());
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            struct stat info {};
            if (fd >= 0 && ::fstat(fd, &info) == 0 && (info.st_mode & 0022) != 0) ++open;
            if (fd >= 0) ::close(fd);
        }
    });
    int fetched = 0;
    for (int i = 0; i < 3000; ++i)
        fetched += cache_.Fetch(file, Local("fetched.zip")).has_value() ? 1 : 0;
    done = true;
    other.join();
    ::umask(mask);
    // Every fetch must have succeeded, or the copying under test would have run less often than
    // meant.
    EXPECT_EQ(fetched, 3000);
    EXPECT_EQ(open, 0) << "files made by another thread were open to others";
}

// A cancel ends a copy across disks at once, keeping and placing nothing and leaving no
// half-written file behind; what a process that died mid-copy left goes after a day.
TEST_F(VerifiedCacheTest, ACancelledCopyLeavesNothingAndDeadCopiesAreSwept) {
    // A second cache on the same folder with a limit of 64 MiB, since the 3 MiB file would not fit
    // the fixture's 1000 bytes.
    VerifiedCache cache(cacheFolder_.Path().string(), 64 << 20);
    cache.hardLink = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    const std::string content(3 << 20, 'c');
    const ManifestFile file = Claims(content);
    int asked = 0;
    // Says yes from the first call on and counts the calls, so the test can tell a cancelled copy
    // from one that never asked.
    cache.cancelled = [&] { return ++asked > 0; };
    cache.Store(file, Local("image.zip"), Downloaded("image.zip", content));
    EXPECT_GT(asked, 0);
    EXPECT_FALSE(cache.Holds(file));
    cache.cancelled = nullptr;
    cache.Store(file, Local("image.zip"), *FileStamp::Of(Local("image.zip")));
    ASSERT_TRUE(cache.Holds(file));

    fs::remove(Local("image.zip"));
    // Reset so that the count below shows Fetch asking by itself, not the earlier Store.
    asked = 0;
    cache.cancelled = [&] { return ++asked > 0; };
    EXPECT_FALSE(cache.Fetch(file, Local("image.zip")).has_value());
    EXPECT_GT(asked, 0);
    EXPECT_FALSE(fs::exists(Local("image.zip")));
    EXPECT_TRUE(cache.Holds(file)) << "the entry itself is untouched";
    // Store copies into the cache folder and Fetch into the download folder, so either could hold
    // a partial file.
    for (const fs::path& folder : {downloads_.Path(), cacheFolder_.Path()}) {
        for (const auto& item : fs::directory_iterator(folder)) {
            EXPECT_EQ(item.path().filename().string().find("lumo-part"), std::string::npos)
                << item.path();
        }
    }

    cache.cancelled = nullptr;
    const fs::path deadCopy = cacheFolder_.Path() / (std::string(64, 'A') + ".lumo-part-x1y2z3");
    const fs::path deadStamp = cacheFolder_.Path() / (std::string(64, 'B') + ".stamp.tmp-q1w2e3");
    const fs::path liveCopy = cacheFolder_.Path() / (std::string(64, 'C') + ".lumo-part-a1b2c3");
    for (const fs::path& path : {deadCopy, deadStamp, liveCopy}) test::WriteFile(path, "half");
    for (const fs::path& path : {deadCopy, deadStamp}) {
        // 25 hours, an hour past the day; the live copy keeps the time it was just written.
        const struct timespec dayAndMore[2] = {{::time(nullptr) - 25 * 3600, 0},
                                               {::time(nullptr) - 25 * 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), dayAndMore, 0), 0);
    }
    const std::string other(100, 'o');
    // Storing an unrelated file is what sets off the sweep.
    cache.Store(Claims(other), Local("other"), Downloaded("other", other));
    EXPECT_FALSE(fs::exists(deadCopy));
    EXPECT_FALSE(fs::exists(deadStamp));
    EXPECT_TRUE(fs::exists(liveCopy)) << "may be another process's copy in progress";
}

// Without a folder the same calls still work and simply find nothing, so callers need no separate
// path for a cache that is off.
TEST_F(VerifiedCacheTest, WithoutAFolderNothingIsKept) {
    VerifiedCache none({});
    const std::string content = "abc";
    none.Store(Claims(content), Local("x"), Downloaded("x", content));
    EXPECT_FALSE(none.Holds(Claims(content)));
    EXPECT_FALSE(none.Fetch(Claims(content), Local("y")).has_value());
}

}  // namespace
}  // namespace lumo::updater
