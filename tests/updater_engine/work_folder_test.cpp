/*
 * Checks where the updaters work and which configuration they read when the program folder may or
 * may not be written. WorkFolderFor picks the program folder or a private one in the data home,
 * and UpdateEnvironment carries both folders on to the configuration lookups. The first tests pass
 * in the answer to "is it writable"; the last one asks the system as an ordinary user, with
 * XDG_DATA_HOME set around the call.
 */
#include "updater_engine/work_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "updater_engine/update_thread.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;

// Makes missing parent folders, and closes the file before returning, so the text can be read by
// the next statement.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(WorkFolderTest, AFolderTheUserMayNotWriteGetsAPrivateWorkFolderOfTheirOwn) {
    test::TempDir dir;
    // The trailing slash matters: folders are compared as strings and file names are appended
    // directly.
    const std::string program = (dir.Path() / "usr/lib/lumo").string() + "/";
    fs::create_directories(program + "adb");
    const std::string data = (dir.Path() / "home/.local/share").string();
    // Answers the same for every path, so the outcome does not depend on who runs the test.
    const auto writable = [](bool yes) { return [yes](const std::string&) { return yes; }; };

    // A per-user install: the program folder, exactly as before, and nothing made.
    EXPECT_EQ(WorkFolderFor(program, data, writable(true)), program);
    EXPECT_FALSE(fs::exists(data));
    // Without a usable data home there is nowhere else.
    EXPECT_EQ(WorkFolderFor(program, "", writable(false)), program);
    // A relative data home would depend on the current folder, so it counts as none.
    EXPECT_EQ(WorkFolderFor(program, "relative/share", writable(false)), program);

    const std::string work = WorkFolderFor(program, data, writable(false));
    EXPECT_EQ(work, data + "/lumo/");
    struct stat info {};
    ASSERT_EQ(::stat(work.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << "nobody else reads a user's updates";
    // Reads the link's own target, so a copied folder or a link to elsewhere would fail.
    EXPECT_EQ(fs::read_symlink(work + "adb"), fs::path(program + "adb"));
    // Again: the same folder, the link kept.
    EXPECT_EQ(WorkFolderFor(program, data, writable(false)), work);

    // Something else in its place is not used, nor followed.
    const std::string other = (dir.Path() / "other").string();
    Write(other + "/lumo", "a file");
    EXPECT_EQ(WorkFolderFor(program, other, writable(false)), program);
    const std::string linked = (dir.Path() / "linked").string();
    fs::create_directories(linked);
    // The target is made just below, so at the call the link leads to a real folder and is refused
    // for being a link, not for dangling.
    fs::create_directory_symlink(dir.Path() / "elsewhere", linked + "/lumo");
    fs::create_directories(dir.Path() / "elsewhere");
    EXPECT_EQ(WorkFolderFor(program, linked, writable(false)), program);
}

TEST(WorkFolderTest, OnlyWhatLiesBelowUsrIsThePackageManagers) {
    // Whole path components count: "/usrlib" and "/srv/usr" do not match, and "/usr/local" is
    // excepted although it lies below "/usr".
    for (const char* folder : {"/usr/lib/lumo/", "/usr/lib64/lumo/", "/usr/share/lumo/"})
        EXPECT_TRUE(PackageManaged(folder)) << folder;
    for (const char* folder : {"/usr/local/lib/lumo/", "/opt/lumo/", "/home/user/.local/lib/lumo/",
                               "/usrlib/lumo/", "/srv/usr/lib/lumo/"})
        EXPECT_FALSE(PackageManaged(folder)) << folder;
}

TEST(WorkFolderTest, TheUsersFileSaysWhereUpdatesComeFromButOnlyTheShippedOneWhomToTrust) {
    test::TempDir dir;
    const std::string program = (dir.Path() / "program").string() + "/";
    const std::string work = (dir.Path() / "work").string() + "/";
    Write(program + "UpdateServerConfig.ini", "[URL]\nURL=http://shipped/flash.ini\n");
    fs::create_directories(work);
    UpdateEnvironment environment;
    environment.appDirectory = work;
    environment.programDirectory = program;

    // The work folder has no configuration yet, so the shipped one is used.
    EXPECT_EQ(environment.ServerConfig().Path(), program + "UpdateServerConfig.ini");
    EXPECT_EQ(environment.ServerConfig().FlashManifestUrl(), "http://shipped/flash.ini");
    Write(work + "UpdateServerConfig.ini", "[URL]\nURL=http://own/flash.ini\n");
    // The same environment object now finds the user's file, so the choice is made at each call
    // and not remembered.
    EXPECT_EQ(environment.ServerConfig().FlashManifestUrl(), "http://own/flash.ini");
    EXPECT_EQ(environment.TrustedConfigPath(), program + "UpdateServerConfig.ini");

    // One folder for both, as a per-user install has it.
    environment.programDirectory.clear();
    // With no program folder set, both lookups use the work folder.
    EXPECT_EQ(environment.ServerConfig().Path(), work + "UpdateServerConfig.ini");
    EXPECT_EQ(environment.TrustedConfigPath(), work + "UpdateServerConfig.ini");
}

// As the system judges it, for an ordinary user: a program folder owned by root is not theirs
// to write, so the updaters work in the user's data home (root would pass every check).
TEST(WorkFolderTest, AnOrdinaryUserOfASystemWideInstallWorksInTheirDataHome) {
    test::TempDir system;
    const std::string program = (system.Path() / "lib/lumo").string() + "/";
    fs::create_directories(program + "adb");
    // Sets 0755 outright, so that the umask of the test run has no say.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // Run by an ordinary user, the folder belongs to that user, so the write bit has to go for it
    // to be unwritable.
    if (::geteuid() != 0)
        fs::permissions(program, fs::perms::owner_write, fs::perm_options::remove);
    test::TempDir home;
    const std::string data = (home.Path() / "share").string();
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const bool ran = test::RunUnprivileged(home.Path(), [&] {
        // The checks are joined into the one bool that the call hands back and are judged outside.
        const UpdateEnvironment environment = UpdateEnvironment::ForProgramFolder(program);
        return environment.appDirectory == data + "/lumo/" &&
               environment.programDirectory == program && fs::is_directory(data + "/lumo");
    });
    ::unsetenv("XDG_DATA_HOME");
    // Given back before the result is checked, so the folder can be emptied even when the test
    // fails.
    fs::permissions(program, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace lumo::updater
