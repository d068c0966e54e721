#include "updater_engine/folder_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/deep_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DeleteFolderTree, RemovesEverythingButNeverFollowsALinkOut) {
    test::TempDir root;
    const fs::path outside = root.Path() / "outside";
    test::WriteFile(outside / "precious.txt", "keep me");
    const fs::path folder = root.Path() / "Update";
    test::WriteFile(folder / "a.bin", "a");
    test::WriteFile(folder / "sub" / "deeper" / "b.bin", "b");
    fs::create_directory_symlink(outside, folder / "link-to-outside");
    fs::create_symlink(outside / "precious.txt", folder / "sub" / "file-link");

    EXPECT_TRUE(RemoveFolderTree(folder.string()));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(test::ReadFile(outside / "precious.txt"), "keep me");
    EXPECT_FALSE(RemoveFolderTree(folder.string()));
}

// A folder its owner may not write (or even read) is opened up before it is emptied, so one
// bad archive never blocks every later update. Run as an ordinary user: root deletes anyway.
TEST(DeleteFolderTree, OpensFoldersTheOwnerMayNotWriteBeforeEmptyingThem) {
    test::TempDir root;
    const fs::path folder = root.Path() / "Update";
    test::WriteFile(folder / "image" / "locked" / "file.txt", "x");
    test::WriteFile(folder / "image" / "sealed" / "inner" / "deep.bin", "y");
    fs::permissions(folder / "image" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(folder / "image" / "sealed", fs::perms::none);
    fs::permissions(folder / "image", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(
        test::RunUnprivileged(root.Path(), [&] { return RemoveFolderTree(folder.string()); }));
    EXPECT_FALSE(fs::exists(folder));
}

// A tree an archive left deeper or longer than a path may name (PATH_MAX) goes like any
// other, folders shut to their owner (0000, 0555) and links included. Run as an ordinary
// user, who builds the tree too and so owns it: root would pass every permission check.
TEST(DeleteFolderTree, RemovesTreesNoPathCanName) {
    const std::string longName(200, 'n');
    struct Case {
        const char* label;
        test::DeepTree tree;
    };
    const std::vector<Case> cases = {
        {"40 levels of 200-character names", {40, longName}},
        {"20 levels of NAME_MAX names", {20, std::string(NAME_MAX, 'm')}},
        {"3,000 levels", {3000, "d"}},
        {"0000 and 0555 folders deep inside",
         {40, longName, 0, {{10, 0555}, {25, 0000}, {39, 0000}}}},
        {"full folders beside every level", {45, std::string(100, 'w'), 8, {{30, 0000}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir root;
        const fs::path outside = root.Path() / "outside";
        test::WriteFile(outside / "precious.txt", "keep me");
        const fs::path folder = root.Path() / "Update";
        test::DeepTree tree = c.tree;
        tree.linkTarget = outside.string();
        ASSERT_GT(tree.PathLength(), size_t{PATH_MAX});
        EXPECT_TRUE(test::RunUnprivileged(root.Path(), [&] {
            return test::BuildDeepTree(folder, tree) && RemoveFolderTree(folder.string());
        }));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        EXPECT_EQ(test::ReadFile(outside / "precious.txt"), "keep me");
    }
}

}  // namespace
}  // namespace lumo::updater
