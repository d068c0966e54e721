#include "updater_engine/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "tests/support/zip_builder.h"
#include "updater_engine/update_thread.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;
using Type = ZipEntry::Type;

unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

unsigned Umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

struct FormatCase {
    const char* label;
    test::ZipOptions options;
};

class ZipExtractFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ZipExtractFormats, KeepsFoldersContentAndPermissionBits) {
    test::TempDir dir;
    const std::string archive = (dir.Path() / "image.zip").string();
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    ASSERT_TRUE(test::WriteZip(archive,
                               {{"image/", "", 0755, Type::Folder},
                                {"image/img/file/nvFlash", "#!/bin/sh\necho flashing\n", 0755},
                                {"image/img/file/bootloader.bin", big, 0644},
                                {"image/readme.txt", "plain", 0600},
                                {"image/empty", "", 0644}},
                               GetParam().options));

    const fs::path destination = dir.Path() / "Update" / "deeper";  // created on the way
    ASSERT_NE(ZWZipExtract(archive, destination.string()), 0);

    const fs::path tool = destination / "image/img/file/nvFlash";
    EXPECT_EQ(test::ReadFile(tool), "#!/bin/sh\necho flashing\n");
    EXPECT_EQ(ModeOf(tool), 0755u & ~Umask());
    EXPECT_EQ(::access(tool.c_str(), X_OK), 0) << "the tool must stay executable";
    EXPECT_EQ(test::ReadFile(destination / "image/img/file/bootloader.bin"), big);
    EXPECT_EQ(ModeOf(destination / "image/readme.txt"), 0600u);
    EXPECT_TRUE(fs::is_regular_file(destination / "image/empty"));
    EXPECT_EQ(fs::file_size(destination / "image/empty"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ZipExtractFormats,
                         ::testing::Values(FormatCase{"deflate", {false, true}},
                                           FormatCase{"stored", {false, false}},
                                           FormatCase{"zip64", {true, true}}),
                         [](const auto& param) { return std::string(param.param.label); });

TEST(ZipExtract, SetIdBitsAreNeverRestored) {
    test::TempDir dir;
    const std::string archive = (dir.Path() / "a.zip").string();
    ASSERT_TRUE(test::WriteZip(archive, {{"tool", "x", 06755}}));
    ASSERT_NE(ZWZipExtract(archive, (dir.Path() / "out").string()), 0);
    EXPECT_EQ(ModeOf(dir.Path() / "out/tool") & 07000, 0u);
}

TEST(ZipExtract, ReplacesFilesLeftFromAnEarlierRun) {
    test::TempDir dir;
    const std::string archive = (dir.Path() / "a.zip").string();
    test::WriteFile(dir.Path() / "out/image/tool", "old and longer content");
    ASSERT_TRUE(test::WriteZip(archive, {{"image/tool", "new", 0755}}));
    ASSERT_NE(ZWZipExtract(archive, (dir.Path() / "out").string()), 0);
    EXPECT_EQ(test::ReadFile(dir.Path() / "out/image/tool"), "new");
}

// Folders whose archive modes shut their owner out (0555, 0000) are extracted open to their
// owner, so the next update can empty the download folder. Run as an ordinary user: root
// would pass every permission check.
TEST(ZipExtract, ExtractedFoldersStayOpenToTheirOwner) {
    test::TempDir dir;
    const fs::path work = dir.Path() / "work";
    fs::create_directories(work);
    const std::string archive = (work / "image.zip").string();
    ASSERT_TRUE(test::WriteZip(archive, {{"image/", "", 0555, Type::Folder},
                                         {"image/locked/", "", 0555, Type::Folder},
                                         {"image/locked/file.txt", "x", 0444},
                                         {"image/sealed/", "", 0000, Type::Folder},
                                         {"image/sealed/inner/deep.bin", "y", 0644}}));
    const fs::path out = work / "Update";
    ASSERT_TRUE(
        test::RunUnprivileged(work, [&] { return ZWZipExtract(archive, out.string()) != 0; }));
    for (const char* folder : {"image", "image/locked", "image/sealed", "image/sealed/inner"}) {
        EXPECT_EQ(ModeOf(out / folder) & 0700, 0700u) << folder;
    }
    EXPECT_EQ(test::ReadFile(out / "image/sealed/inner/deep.bin"), "y");
    EXPECT_TRUE(test::RunUnprivileged(work, [&] {
        return CUpdateThread::DeleteFolderTree(out.string());
    })) << "the next update could not empty the folder";
    EXPECT_FALSE(fs::exists(out));
}

// What an earlier package left where this one puts an entry never makes it fail: a folder
// where a file goes, a file where a folder goes, read-only files and folders.
TEST(ZipExtract, LeftoversOfAnEarlierPackageGiveWayToTheNewOne) {
    test::TempDir dir;
    const fs::path work = dir.Path() / "work";
    const fs::path out = work / "OTAUpdate";
    test::WriteFile(out / "ota_update.sh" / "old.txt", "a folder in the script's place");
    test::WriteFile(out / "data", "a file in a folder's place");
    test::WriteFile(out / "update.bin", "old read-only file");
    fs::permissions(out / "update.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    test::WriteFile(out / "res" / "old.png", "old");
    fs::permissions(out / "res", fs::perms::owner_read | fs::perms::owner_exec);
    const fs::path outside = work / "outside";
    test::WriteFile(outside / "keep.txt", "keep");
    const std::string archive = (work / "package.zip").string();
    ASSERT_TRUE(test::WriteZip(archive, {{"ota_update.sh", "echo new\n", 0755},
                                         {"data/", "", 0755, Type::Folder},
                                         {"data/part.bin", "part"},
                                         {"update.bin", "new bits"},
                                         {"res/", "", 0755, Type::Folder},
                                         {"res/new.png", "new"}}));
    ASSERT_TRUE(
        test::RunUnprivileged(work, [&] { return ZWZipExtract(archive, out.string()) != 0; }));
    EXPECT_EQ(test::ReadFile(out / "ota_update.sh"), "echo new\n");
    EXPECT_EQ(test::ReadFile(out / "data/part.bin"), "part");
    EXPECT_EQ(test::ReadFile(out / "update.bin"), "new bits");
    EXPECT_EQ(test::ReadFile(out / "res/new.png"), "new");
    EXPECT_EQ(test::ReadFile(outside / "keep.txt"), "keep");

    // Archives often hold no folder entries: a file an earlier package left where a folder of
    // this one goes still gives way.
    test::WriteFile(out / "cfg", "a file in an implied folder's place");
    const std::string implied = (work / "implied.zip").string();
    ASSERT_TRUE(test::WriteZip(implied, {{"cfg/deep/settings.ini", "x=1"}}));
    ASSERT_TRUE(
        test::RunUnprivileged(work, [&] { return ZWZipExtract(implied, out.string()) != 0; }));
    EXPECT_EQ(test::ReadFile(out / "cfg/deep/settings.ini"), "x=1");
}

struct HostileCase {
    const char* label;
    std::vector<ZipEntry> entries;
};

// Each archive tries to reach "outside/victim" next to the destination, or to leave a link
// behind; each must fail and leave nothing outside the destination.
TEST(ZipExtract, HostileArchivesFailWithNothingOutside) {
    test::TempDir dir;
    const fs::path outside = dir.Path() / "outside";
    const std::string absoluteVictim = (outside / "victim").string();
    const std::vector<HostileCase> cases = {
        {"dot-dot", {{"fine.txt", "ok"}, {"../outside/victim", "evil"}}},
        {"dot-dot inside a name", {{"a/../../outside/victim", "evil"}}},
        {"absolute path", {{absoluteVictim, "evil"}}},
        {"symlink entry", {{"link", outside.string(), 0777, Type::Symlink}}},
        {"symlink then through it",
         {{"link", outside.string(), 0777, Type::Symlink}, {"link/victim", "evil"}}},
        {"file then folder of that name", {{"x", "file"}, {"x/victim", "evil"}}},
    };
    for (const HostileCase& hostile : cases) {
        SCOPED_TRACE(hostile.label);
        fs::remove_all(outside);
        fs::create_directories(outside);
        const fs::path destination = dir.Path() / "Update";
        fs::remove_all(destination);
        const std::string archive = (dir.Path() / "hostile.zip").string();
        ASSERT_TRUE(test::WriteZip(archive, hostile.entries));

        EXPECT_EQ(ZWZipExtract(archive, destination.string()), 0);
        EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside";
        for (const auto& item : fs::recursive_directory_iterator(destination)) {
            EXPECT_FALSE(item.is_symlink()) << item.path();
        }
    }
}

TEST(ZipExtract, NeverWritesThroughALinkAlreadyInTheDestination) {
    test::TempDir dir;
    const fs::path outside = dir.Path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(dir.Path() / "Update");
    fs::create_directory_symlink(outside, dir.Path() / "Update" / "image");
    const std::string archive = (dir.Path() / "a.zip").string();
    ASSERT_TRUE(test::WriteZip(archive, {{"image/victim", "evil"}}));

    EXPECT_EQ(ZWZipExtract(archive, (dir.Path() / "Update").string()), 0);
    EXPECT_TRUE(fs::is_empty(outside));
}

// Only files and folders come out: an entry that says it is a device node or a socket fails
// the extraction and leaves no such thing behind (run as root, a device entry would be made).
// The zip reader itself reads a pipe entry as a plain file.
TEST(ZipExtract, DevicesPipesAndSocketsAreRefusedAsLinksAre) {
    struct Case {
        const char* label;
        uint32_t type;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"character device", S_IFCHR, true},
        {"block device", S_IFBLK, true},
        {"socket", S_IFSOCK, true},
        {"link", S_IFLNK, true},
        {"pipe", S_IFIFO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const std::string archive = (dir.Path() / "nodes.zip").string();
        ASSERT_TRUE(
            test::WriteZip(archive, {{"before.txt", "ok"}, {"mem", "", 0644}}, {false, false}));
        ASSERT_TRUE(test::SetZipEntryMode(archive, "mem", c.type | 0644));
        const fs::path out = dir.Path() / "out";

        EXPECT_EQ(ZWZipExtract(archive, out.string()) == 0, c.refused);
        struct stat info {};
        if (c.refused) {
            EXPECT_NE(::lstat((out / "mem").c_str(), &info), 0)
                << "mode " << std::oct << info.st_mode;
        }
        for (const auto& item : fs::recursive_directory_iterator(out)) {
            EXPECT_TRUE(fs::is_regular_file(item.symlink_status()) ||
                        fs::is_directory(item.symlink_status()))
                << item.path();
        }
    }
}

// An archive is held to the sizes it declares: an entry that brings more data than it said
// fails as soon as it does, and a disk without room for the declared total unpacks nothing.
TEST(ZipExtract, AnArchiveIsHeldToTheSizesItDeclares) {
    test::TempDir dir;
    const std::string bomb = (dir.Path() / "bomb.zip").string();
    ASSERT_TRUE(
        test::WriteZip(bomb, {{"small.txt", "fine"}, {"big.bin", std::string(4 << 20, 'z')}}));
    ASSERT_TRUE(test::SetZipEntryDeclaredSize(bomb, "big.bin", 1000));
    EXPECT_EQ(ZWZipExtract(bomb, (dir.Path() / "out").string()), 0);
    std::error_code ec;
    EXPECT_LE(fs::file_size(dir.Path() / "out" / "big.bin", ec), 1000u)
        << "nothing past the declared size";

    // On the disk each file takes its declared size in whole blocks, the folder "b" a block,
    // and each of them an inode.
    const std::string archive = (dir.Path() / "a.zip").string();
    ASSERT_TRUE(test::WriteZip(
        archive, {{"a.txt", std::string(6000, 'a')}, {"b/c.txt", std::string(4000, 'c')}}));
    constexpr uint64_t kTakes = 8192 + 4096 + 4096 + 3 * 256;
    struct Case {
        uint64_t free;
        int result;
    };
    for (const Case& c : {Case{kTakes - 1, 0}, Case{kTakes, 1}}) {
        SCOPED_TRACE(c.free);
        const fs::path out = dir.Path() / ("room-" + std::to_string(c.free));
        std::string asked;
        std::string blockAsked;
        const auto freeSpace = [&](const std::string& folder) {
            asked = folder;
            return c.free;
        };
        const auto blockSize = [&](const std::string& folder) {
            blockAsked = folder;
            return uint64_t{4096};
        };
        EXPECT_EQ(ZWZipExtract(archive, out.string(), nullptr, freeSpace, blockSize) != 0,
                  c.result != 0);
        EXPECT_EQ(asked, out.string());
        EXPECT_EQ(blockAsked, out.string());
        EXPECT_EQ(fs::exists(out / "a.txt"), c.result != 0) << "nothing is unpacked without room";
    }
}

// However little an entry declares, it takes at least a block of the disk and an inode:
// 100,000 one-byte entries (100 KB declared) fill a 400 MiB disk. The room asked for counts
// that, for folders too, those that names only imply included.
TEST(ZipExtract, EveryFileAndFolderTakesAtLeastABlockAndAnInode) {
    test::TempDir dir;
    std::vector<ZipEntry> entries;
    for (int f = 0; f < 10; ++f) {
        const std::string folder = "d" + std::to_string(f) + "/";
        entries.push_back({folder, "", 0755, Type::Folder});
        for (int i = 0; i < 20; ++i) entries.push_back({folder + "e" + std::to_string(i), "x"});
        entries.push_back({"implied" + std::to_string(f) + "/e", "x"});
    }
    const std::string archive = (dir.Path() / "small-entries.zip").string();
    ASSERT_TRUE(test::WriteZip(archive, entries));
    // 10 folders with 20 files each, and 10 implied folders with a file each: 230 in all,
    // declaring 210 bytes.
    constexpr uint64_t kMade = 230;
    constexpr uint64_t kAt4K = kMade * (4096 + 256);
    constexpr uint64_t kAt64K = kMade * (65536 + 256);
    struct Case {
        const char* label;
        uint64_t block;
        uint64_t free;
        bool extracted;
    };
    const std::vector<Case> cases = {
        {"4 KiB blocks, a byte short", 4096, kAt4K - 1, false},
        {"4 KiB blocks, room", 4096, kAt4K, true},
        {"smaller blocks count as 4 KiB", 512, kAt4K - 1, false},
        {"an unknown block size counts as 4 KiB", 0, kAt4K - 1, false},
        {"64 KiB blocks, a byte short", 65536, kAt64K - 1, false},
        {"64 KiB blocks, room", 65536, kAt64K, true},
        {"larger blocks count as 64 KiB", 1 << 20, kAt64K, true},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path out = dir.Path() / ("out" + std::to_string(run++));
        const auto freeSpace = [&](const std::string&) { return c.free; };
        const auto blockSize = [&](const std::string&) { return c.block; };
        EXPECT_EQ(ZWZipExtract(archive, out.string(), nullptr, freeSpace, blockSize) != 0,
                  c.extracted);
        if (c.extracted) {
            EXPECT_EQ(test::ReadFile(out / "d9/e19"), "x");
            EXPECT_EQ(test::ReadFile(out / "implied9/e"), "x");
        } else {
            EXPECT_TRUE(fs::is_empty(out)) << "nothing is unpacked without room";
        }
    }
}

// Each file and folder takes one of the file system's inodes, whatever its bytes: an archive
// of many tiny files is refused when the disk has fewer left, before anything is written.
TEST(ZipExtract, EveryFileAndFolderNeedsAFreeInode) {
    const test::TempDir dir;
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 40; ++i) entries.push_back({"d/f" + std::to_string(i), "x"});
    const std::string archive = (dir.Path() / "tiny.zip").string();
    ASSERT_TRUE(test::WriteZip(archive, entries));
    const auto plenty = [](const std::string&) { return UINT64_MAX; };
    const auto block = [](const std::string&) { return uint64_t{4096}; };
    // 40 files and the folder "d".
    for (const auto& [inodes, extracted] : {std::pair<uint64_t, bool>{40, false}, {41, true}}) {
        SCOPED_TRACE(inodes);
        const fs::path out = dir.Path() / ("out" + std::to_string(inodes));
        std::string asked;
        const auto freeInodes = [&](const std::string& folder) {
            asked = folder;
            return inodes;
        };
        EXPECT_EQ(ZWZipExtract(archive, out.string(), nullptr, plenty, block, freeInodes) != 0,
                  extracted);
        EXPECT_EQ(asked, out.string());
        EXPECT_EQ(fs::exists(out / "d"), extracted) << "nothing is written without the inodes";
    }
}

// An archive of more than 100,000 entries fails before anything is written, however much
// room the disk has; so does one whose names imply folders beyond that count. One of 100,000
// gets as far as the room check (a full disk here, so that nothing need be unpacked).
TEST(ZipExtract, MoreThanAHundredThousandEntriesFailBeforeAnythingIsWritten) {
    test::TempDir dir;
    struct Case {
        const char* label;
        size_t entries;
        std::string (*name)(size_t);
        bool roomAsked;
    };
    const std::vector<Case> cases = {
        {"100,000 entries", 100000, [](size_t i) { return "e" + std::to_string(i); }, true},
        {"100,001 entries", 100001, [](size_t i) { return "e" + std::to_string(i); }, false},
        {"5,000 files, each in 20 folders of its own", 5000,
         [](size_t i) {
             return "f" + std::to_string(i) + "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/e";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ZipEntry> entries;
        entries.reserve(c.entries);
        for (size_t i = 0; i < c.entries; ++i) entries.push_back({c.name(i), ""});
        const std::string archive = (dir.Path() / "many.zip").string();
        ASSERT_TRUE(test::WriteZip(archive, entries, {false, false}));
        const fs::path out = dir.Path() / "out";
        bool roomAsked = false;
        const auto freeSpace = [&](const std::string&) {
            roomAsked = true;
            return uint64_t{c.roomAsked ? 0 : UINT64_MAX};
        };
        EXPECT_EQ(ZWZipExtract(archive, out.string(), nullptr, freeSpace), 0);
        EXPECT_EQ(roomAsked, c.roomAsked);
        EXPECT_TRUE(fs::is_empty(out)) << "nothing is written";
    }
}

// A name the system could not take whole afterwards (its path PATH_MAX or longer, or a
// component longer than NAME_MAX), or one more than 64 folders deep, fails the extraction
// before anything is written: 40 folders of 200-character names would unpack into a tree
// that nothing working by path can delete.
TEST(ZipExtract, NamesTooLongOrTooDeepFailBeforeAnythingIsWritten) {
    test::TempDir dir;
    // Every case unpacks into a folder of its own, all of one length.
    const auto outFor = [&](size_t run) {
        return dir.Path() / ("Update" + std::to_string(10 + run));
    };
    const size_t outLength = outFor(0).string().size();
    const auto chain = [](size_t levels, const std::string& name) {
        std::string path;
        for (size_t i = 0; i < levels; ++i) path += name + "/";
        return path;
    };
    // A name that makes the path below the destination exactly `length` long.
    const auto pathOfLength = [&](size_t length) {
        std::string name;
        size_t left = length - outLength - 1;
        for (; left > NAME_MAX; left -= 200) name += std::string(199, 'n') + "/";
        return name + std::string(left, 'f');
    };
    struct Case {
        const char* label;
        std::string name;
        Type type;
        bool extracted;
    };
    const std::vector<Case> cases = {
        {"a file 64 folders deep", chain(64, "d") + "f.bin", Type::File, true},
        {"a folder 64 deep", chain(64, "d"), Type::Folder, true},
        {"a file 65 folders deep", chain(65, "d") + "f.bin", Type::File, false},
        {"a folder 65 deep", chain(65, "d"), Type::Folder, false},
        {"a name of NAME_MAX", std::string(NAME_MAX, 'n'), Type::File, true},
        {"a name longer than NAME_MAX", std::string(NAME_MAX + 1, 'n'), Type::File, false},
        {"a folder name longer than NAME_MAX", std::string(NAME_MAX + 1, 'n') + "/f", Type::File,
         false},
        {"a path one short of PATH_MAX", pathOfLength(PATH_MAX - 1), Type::File, true},
        {"a path of PATH_MAX", pathOfLength(PATH_MAX), Type::File, false},
        {"40 folders of 200 characters", chain(40, std::string(200, 'n')) + "f", Type::File, false},
        {"30,000 folders", chain(30000, "d") + "f", Type::File, false},
    };
    for (size_t run = 0; run < cases.size(); ++run) {
        const Case& c = cases[run];
        SCOPED_TRACE(c.label);
        const fs::path out = outFor(run);
        const std::string archive = (dir.Path() / "names.zip").string();
        ASSERT_TRUE(test::WriteZip(archive, {{"first.txt", "first"}, {c.name, "", 0755, c.type}}));
        EXPECT_EQ(ZWZipExtract(archive, out.string()) != 0, c.extracted);
        if (c.extracted) {
            EXPECT_TRUE(fs::exists(out / c.name));
        } else {
            EXPECT_TRUE(fs::is_empty(out)) << "nothing is written before the refusal";
        }
    }
}

TEST(ZipExtract, BrokenOrMissingArchivesFail) {
    test::TempDir dir;
    const std::string good = (dir.Path() / "good.zip").string();
    ASSERT_TRUE(test::WriteZip(good, {{"a.txt", std::string(100000, 'a')}, {"b.txt", "b"}}));
    const std::string whole = test::ReadFile(good);
    test::WriteFile(dir.Path() / "cut.zip", whole.substr(0, whole.size() / 2));
    std::string flipped = whole;
    flipped[whole.size() / 4] = static_cast<char>(flipped[whole.size() / 4] ^ 0x5A);
    test::WriteFile(dir.Path() / "flipped.zip", flipped);
    test::WriteFile(dir.Path() / "text.zip", "this is no archive");

    for (const char* name : {"cut.zip", "flipped.zip", "text.zip", "missing.zip"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ZWZipExtract((dir.Path() / name).string(), (dir.Path() / "out").string()), 0);
    }
    EXPECT_EQ(ZWZipExtract(good, ""), 0);
    EXPECT_EQ(ZWZipExtract((dir.Path() / "good.zip").string(), (dir.Path() / "text.zip").string()),
              0)
        << "a file where the destination should be";
}

TEST(ZipExtract, LeavesTheWorkingFolderAsItWas) {
    test::TempDir dir;
    const fs::path before = fs::current_path();
    const std::string archive = (dir.Path() / "a.zip").string();
    ASSERT_TRUE(test::WriteZip(archive, {{"a.txt", "a"}}));
    ASSERT_TRUE(test::WriteZip((dir.Path() / "bad.zip").string(), {{"../x", "a"}}));
    EXPECT_NE(ZWZipExtract(archive, (dir.Path() / "out").string()), 0);
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(ZWZipExtract((dir.Path() / "bad.zip").string(), (dir.Path() / "out").string()), 0);
    EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
}  // namespace lumo::updater
