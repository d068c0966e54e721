/*
 * Runs file placement against real temporary folders and checks the result code together with what
 * is on disk afterwards. The shared fixture builds a context with a program folder, a documents
 * folder and a folder lookup. A test stages a file under Update, passes its manifest entry to
 * UpdateFile, then reads back the destination, the backup and any link target. Several tests swap
 * one part of the context first: the folder lookup, the hard link call or the signed flag. Result
 * 1 means the entry was dealt with and 0 that it failed; a blank destination also gives 1, so the
 * code alone does not prove that a file was placed.
 */
#include "updater_engine/file_placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using platform::SpecialFolder;

// GoogleTest builds a new fixture for each test, so the folders and any change a test makes to
// context_ never reach the next one.
class PlacementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory string ends in a separator, which is why "<INSTDIR>" followed directly by
        // "a.dat" names a file inside the folder. The special folders have no such ending, so
        // their placeholders need a separator of their own.
        context_.appDirectory = app_.Dir();
        context_.ownExecutableName = "Lumo_UpdateClient";
        // Only Documents has a folder here. The empty string stands for a folder that does not
        // exist, so a test that needs another one must replace this lookup before it calls
        // UpdateFile.
        context_.specialFolder = [this](SpecialFolder folder) -> std::string {
            return folder == SpecialFolder::Documents ? docs_.Path().string() : std::string();
        };
        // The rules every placement follows; an unsigned manifest's narrower ones have a test
        // of their own.
        context_.signedManifest = true;
    }

    // A downloaded file waiting in the download folder.
    ManifestFile Downloaded(const std::string& name, const std::string& content,
                            const std::string& destPath, const std::string& subcatalog = "") {
        // UpdateFile takes its source from the Update folder by the entry's name, so content and
        // entry must use the same name. Calling this again with a name already used replaces the
        // staged content.
        test::WriteFile(app_.Path() / "Update" / name, content);
        ManifestFile file;
        file.name = name;
        file.destPath = destPath;
        file.subcatalog = subcatalog;
        return file;
    }

    // The lookup in context_ reaches docs_ through this. Members are destroyed in reverse order,
    // so keeping context_ last means the folders outlive it.
    test::TempDir app_;
    test::TempDir docs_;
    PlacementContext context_;
};

TEST_F(PlacementTest, PlacesIntoTheProgramFolderAndItsSubfolders) {
    // Here the three parts of the path are the program folder, an empty sub-folder and "a.dat",
    // joined as they stand.
    EXPECT_EQ(UpdateFile(Downloaded("a.dat", "A", "<INSTDIR>"), context_), 1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "a.dat"), "A");

    // Either separator works in the sub-folder; the folder is made below the program folder.
    EXPECT_EQ(UpdateFile(Downloaded("b.dat", "B", "<INSTDIR>", "res\\"), context_), 1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "res" / "b.dat"), "B");
    EXPECT_EQ(UpdateFile(Downloaded("c.dat", "C", "<INSTDIR>", "more/"), context_), 1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "more" / "c.dat"), "C");

    // The backslash after the placeholder is needed: without it the documents path and "d.txt"
    // would run together into one name beside the folder. It also shows that a backslash in
    // DestPath counts as a separator.
    EXPECT_EQ(UpdateFile(Downloaded("d.txt", "D", "<DOCUMENTS>\\"), context_), 1);
    EXPECT_EQ(test::ReadFile(docs_.Path() / "d.txt"), "D");

    // The downloaded copies stay where they were.
    EXPECT_EQ(test::ReadFile(app_.Path() / "Update" / "a.dat"), "A");
}

TEST_F(PlacementTest, BlankOrLiteralDestinationsAreNotPlaced) {
    // A destination of blanks and tabs is an entry with nothing to do, so it reports 1 and not a
    // failure. The check that no file appeared is what tells it apart from a placement.
    EXPECT_EQ(UpdateFile(Downloaded("e.dat", "E", " \t "), context_), 1) << "blank: not placed";
    EXPECT_FALSE(fs::exists(app_.Path() / "e.dat"));
    EXPECT_EQ(UpdateFile(Downloaded("f.dat", "F", "<instdir>"), context_), 0)
        << "a lower-case placeholder stays literal and names no folder";
    EXPECT_EQ(ExpandFolderPlaceholders("<instdir>x", context_), "<instdir>x");
    // The whole path becomes empty, not just the placeholder. Dropping only the placeholder would
    // leave "\\x", which reads as a file in the root folder.
    EXPECT_EQ(ExpandFolderPlaceholders("<WINDIR>\\x", context_), "")
        << "a folder this system lacks names no place";
    EXPECT_EQ(ExpandFolderPlaceholders("", context_), "");
}

// Gives the permission bits including set-id and sticky, so an unexpected special bit fails a
// comparison too. It uses stat, which follows links, and gives 0 when the file cannot be examined.
unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The umask can only be read by setting it, so it is put to 0 and restored at once. It belongs to
// the whole process: a file another thread created between the two calls would get the wrong mode.
unsigned Umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST_F(PlacementTest, APlacedProgramStaysAProgram) {
    // One placement: a non-zero existingMode first puts an old file with that mode at the
    // destination, and expected is the mode the placed file must end up with.
    struct Case {
        const char* label;
        std::string name;
        std::string content;
        unsigned existingMode;  // 0: a file new to its destination
        unsigned expected;
    };
    // The modes of new files depend on the umask of whoever runs the tests. With 022, a new
    // program is expected as 0777 & ~022 = 0755 and a new data file as 0666 & ~022 = 0644.
    const unsigned mask = Umask();
    // A replaced file keeps the old file's mode whatever the new content is, so "#!/bin/sh" over a
    // 0644 text stays 0644. Only a file new to its destination is judged by content: the ELF mark
    // or "#!" makes it executable. The ELF literals are split after \x7f because E is a hex digit
    // and would otherwise be taken into the escape.
    const std::vector<Case> cases = {
        {"replaced program", "Lumo_Client",
         "\x7f"
         "ELFnew",
         0755, 0755},
        {"replaced private file", "secret.cfg", "x", 0600, 0600},
        {"replaced text, even if it looks like a script", "notes.txt", "#!/bin/sh\n", 0644, 0644},
        {"new ELF file", "helper",
         std::string("\x7f"
                     "ELF\x02\x01",
                     6),
         0, 0777 & ~mask},
        {"new script", "run.sh", "#!/bin/sh\necho hi\n", 0, 0777 & ~mask},
        {"new text file", "readme.txt", "hello", 0, 0666 & ~mask},
        {"new empty file", "empty.dat", "", 0, 0666 & ~mask},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.existingMode != 0) {
            test::WriteFile(app_.Path() / c.name, "old");
            // Setting the mode explicitly makes it exact; the mode WriteFile leaves behind would
            // depend on the umask.
            fs::permissions(app_.Path() / c.name, static_cast<fs::perms>(c.existingMode));
        }
        ASSERT_EQ(UpdateFile(Downloaded(c.name, c.content, "<INSTDIR>"), context_), 1);
        EXPECT_EQ(test::ReadFile(app_.Path() / c.name), c.content);
        EXPECT_EQ(ModeOf(app_.Path() / c.name), c.expected);
    }
}

TEST_F(PlacementTest, TheNewCopyBesideTheRunningUpdaterIsAProgramToo) {
    // The name equals ownExecutableName, so the new version goes to a ".new" file instead of over
    // the program. That copy has to be executable as well, or it could not be started in the old
    // one's place.
    test::WriteFile(app_.Path() / "Lumo_UpdateClient", "running");
    fs::permissions(app_.Path() / "Lumo_UpdateClient", static_cast<fs::perms>(0755));
    ASSERT_EQ(UpdateFile(Downloaded("Lumo_UpdateClient",
                                    "\x7f"
                                    "ELFv2",
                                    "<INSTDIR>"),
                         context_),
              1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "Lumo_UpdateClient"), "running");
    EXPECT_EQ(ModeOf(app_.Path() / "Lumo_UpdateClient.new"), 0755u);
}

TEST_F(PlacementTest, FoldersThisSystemLacksNameNoPlace) {
    context_.specialFolder = platform::GetSpecialFolder;  // the real lookup
    for (const char* placeholder :
         {"<WINDIR>", "<SYSDIR>", "<COMMONFILES>", "<SENDTO>", "<FAVORITES>"}) {
        SCOPED_TRACE(placeholder);
        // The process id makes the name unlikely to exist in the root folder already, where a
        // leftover of the same name would make the check below fail.
        const std::string name = "lumo-placement-" + std::to_string(::getpid()) + ".dat";
        EXPECT_EQ(UpdateFile(Downloaded(name, "x", std::string(placeholder) + "\\"), context_), 0);
        // This is where the file would land if an unknown folder expanded to nothing and the rest
        // of the path were kept: "" + "\\" + name is a path directly under the root.
        EXPECT_FALSE(fs::exists("/" + name));
        EXPECT_EQ(ExpandFolderPlaceholders(std::string(placeholder) + "\\" + name, context_), "");
    }
}

// Every placeholder, with the real folder lookup on a home of the test's making.
TEST_F(PlacementTest, EveryPlaceholderNamesItsLinuxFolder) {
    test::TempDir home;
    // The folder names differ from the usual English ones, so the expected paths can only come
    // from reading this file and expanding $HOME in it, not from a built-in default.
    test::WriteFile(
        home.Path() / ".config/user-dirs.dirs",
        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    // Remembers one environment variable. The separate flag is needed because an unset variable
    // and one set to an empty text both leave value empty, yet must be restored differently.
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved;
    // All three variables steer the folder lookup. With the two XDG ones unset, the defaults below
    // HOME apply, such as .config and .local/share. The values are copied into strings because the
    // pointer from getenv need not survive the setenv calls that follow.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const char* value = std::getenv(name);
        saved.push_back({name, value != nullptr ? value : "", value != nullptr});
    }
    ::setenv("HOME", home.Path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    context_.specialFolder = platform::GetSpecialFolder;
    const std::string h = home.Path().string();
    const std::pair<const char*, std::string> cases[] = {
        {"<INSTDIR>", app_.Dir() + "x"},
        {"<PROFILE>", h + "/x"},
        {"<DOCUMENTS>", h + "/Dokumente/x"},
        {"<DESKTOP>", h + "/Schreibtisch/x"},
        {"<APPDATA>", h + "/.config/x"},
        {"<LOCAL_APPDATA>", h + "/.local/share/x"},
        {"<FONTS>", h + "/.local/share/fonts/x"},
        {"<STARTMENU>", h + "/.local/share/applications/x"},
        {"<SMPROGRAMS>", h + "/.local/share/applications/x"},
        {"<SMSTARTUP>", h + "/.config/autostart/x"},
        {"<PROGRAMFILES>", "/opt/x"},
        {"<WINDIR>", ""},
        {"<SYSDIR>", ""},
        {"<COMMONFILES>", ""},
        {"<SENDTO>", ""},
        {"<FAVORITES>", ""},
    };
    for (const auto& [placeholder, expected] : cases) {
        // The program folder already ends in a separator, so "<INSTDIR>x" is enough there; "/x"
        // would give a doubled slash and miss the expected text.
        const std::string path =
            std::string(placeholder) + (std::string(placeholder) == "<INSTDIR>" ? "x" : "/x");
        // EXPECT and not ASSERT: a fatal failure would return from the test here, and the
        // environment would stay pointed at a temporary home for the tests that follow.
        EXPECT_EQ(ExpandFolderPlaceholders(path, context_), expected) << placeholder;
    }
    for (const Saved& s : saved) {
        if (s.set) {
            ::setenv(s.name, s.value.c_str(), 1);
        } else {
            ::unsetenv(s.name);
        }
    }
}

TEST_F(PlacementTest, ReplacedFilesKeepOneBackup) {
    // The folder is made by hand because a backup is kept only where Backup can take it; the last
    // part of this test shows that placing goes on without it.
    fs::create_directory(app_.Path() / "Backup");
    test::WriteFile(app_.Path() / "lib.so", "v1");
    ASSERT_EQ(UpdateFile(Downloaded("lib.so", "v2", "<INSTDIR>"), context_), 1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "lib.so"), "v2");
    EXPECT_EQ(test::ReadFile(app_.Path() / "Backup" / "lib.so"), "v1");

    // The backup name is taken: overwritten without a new backup.
    ASSERT_EQ(UpdateFile(Downloaded("lib.so", "v3", "<INSTDIR>"), context_), 1);
    // Only the first replaced version is kept: v3 replaces v2, and Backup still holds v1, so v2 is
    // gone. A backup therefore goes back to the oldest version since the folder was last emptied.
    EXPECT_EQ(test::ReadFile(app_.Path() / "lib.so"), "v3");
    EXPECT_EQ(test::ReadFile(app_.Path() / "Backup" / "lib.so"), "v1");

    // An empty destination is simply overwritten.
    test::WriteFile(app_.Path() / "empty.cfg", "");
    ASSERT_EQ(UpdateFile(Downloaded("empty.cfg", "new", "<INSTDIR>"), context_), 1);
    // An empty old file has nothing worth keeping, so even a free backup name is not used for it.
    EXPECT_FALSE(fs::exists(app_.Path() / "Backup" / "empty.cfg"));
    EXPECT_EQ(test::ReadFile(app_.Path() / "empty.cfg"), "new");

    // Without a backup folder the file is replaced all the same.
    fs::remove_all(app_.Path() / "Backup");
    ASSERT_EQ(UpdateFile(Downloaded("lib.so", "v4", "<INSTDIR>"), context_), 1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "lib.so"), "v4");
}

// File systems without hard links (vfat, exFAT), protected hard links and link limits refuse
// the link in different ways; every refusal still leaves the old version in the backup folder.
TEST_F(PlacementTest, AnyRefusedLinkStillKeepsABackupByCopying) {
    fs::create_directory(app_.Path() / "Backup");
    for (const int refusal : {EXDEV, EPERM, EACCES, EMLINK, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(std::strerror(refusal));
        // The error number goes into the name so that each round finds its backup name free. With
        // one shared name, the first round's backup would be kept and the later rounds would never
        // try the copy.
        const std::string name = "lib" + std::to_string(refusal) + ".so";
        test::WriteFile(app_.Path() / name, "old " + name);
        int links = 0;
        // Stands in for link(2) and follows its convention of -1 with the reason in errno. The
        // counter proves that the link was really attempted, so the backup found afterwards must
        // come from the copy that follows a refusal.
        context_.hardLink = [&](const char*, const char*) {
            ++links;
            errno = refusal;
            return -1;
        };
        ASSERT_EQ(UpdateFile(Downloaded(name, "new", "<INSTDIR>"), context_), 1);
        EXPECT_EQ(links, 1);
        EXPECT_EQ(test::ReadFile(app_.Path() / name), "new");
        EXPECT_EQ(test::ReadFile(app_.Path() / "Backup" / name), "old " + name);
    }
    // A backup of that name already there is kept as it is, whatever the link said.
    context_.hardLink = [](const char*, const char*) {
        // EEXIST is the one refusal that must not lead to a copy: the name is taken, and copying
        // would replace "first backup" with "second". The placement itself still goes on and gives
        // 1.
        errno = EEXIST;
        return -1;
    };
    test::WriteFile(app_.Path() / "Backup" / "kept.so", "first backup");
    test::WriteFile(app_.Path() / "kept.so", "second");
    ASSERT_EQ(UpdateFile(Downloaded("kept.so", "third", "<INSTDIR>"), context_), 1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "Backup" / "kept.so"), "first backup");
    EXPECT_EQ(test::ReadFile(app_.Path() / "kept.so"), "third");
}

TEST_F(PlacementTest, TheRunningUpdaterGetsANewCopyBesideItself) {
    fs::create_directory(app_.Path() / "Backup");
    // This spelling differs from ownExecutableName in its capitals, so the running program is
    // recognised without regard to case. The ".new" file and the backup take the manifest's
    // spelling.
    test::WriteFile(app_.Path() / "lumo_updateclient", "running");
    ASSERT_EQ(UpdateFile(Downloaded("lumo_updateclient", "next", "<INSTDIR>"), context_), 1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "lumo_updateclient"), "running");
    EXPECT_EQ(test::ReadFile(app_.Path() / "lumo_updateclient.new"), "next");
    // The running file is backed up although this placement does not overwrite it.
    EXPECT_EQ(test::ReadFile(app_.Path() / "Backup" / "lumo_updateclient"), "running");
}

TEST_F(PlacementTest, AFailedCopyLeavesTheOldFileWhole) {
    test::WriteFile(app_.Path() / "keep.bin", "old");
    // Built by hand, because Downloaded would also create the source file whose absence makes the
    // copy fail.
    ManifestFile file;
    file.name = "keep.bin";  // nothing downloaded under this name
    file.destPath = "<INSTDIR>";
    EXPECT_EQ(UpdateFile(file, context_), 0);
    EXPECT_EQ(test::ReadFile(app_.Path() / "keep.bin"), "old");
    // New content is first written to a temporary file beside the destination, so a failure must
    // leave neither a damaged old file nor that temporary behind.
    EXPECT_FALSE(fs::exists(app_.Path() / "keep.bin.lumo-part"));
}

// Everything directly inside `folder` whose name starts with `prefix`.
std::vector<std::string> NamesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    // With an error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test that does not scan the rest of the name.
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

TEST_F(PlacementTest, ASubcatalogIsPlainFolderNamesBelowTheDestination) {
    struct Case {
        const char* subcatalog;
        int expected;
    };
    // The manifest counts as signed here, so these refusals hold for every manifest. Any way up, a
    // leading separator and a drive letter are refused, with either separator: "res/../../" goes
    // into res, back out, and then above the program folder. The empty text means no sub-folder
    // and is accepted.
    const std::vector<Case> cases = {
        {"..\\", 0},  {"../", 0},     {"res/../../", 0}, {"res\\..\\..\\", 0},
        {"/tmp/", 0}, {"\\tmp\\", 0}, {"C:\\", 0},       {"c:/x/", 0},
        {"..", 0},    {"res\\", 1},   {"res/", 1},       {"", 1},
    };
    // A folder beside the program folder that a climbing sub-folder would reach.
    const fs::path parent = app_.Path().parent_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Subcatalog \"") + c.subcatalog + "\"");
        // The parent folder and /tmp are shared with other processes, so the process id keeps a
        // concurrent run's file from being taken for an escaped one.
        const std::string name = "sub-" + std::to_string(::getpid()) + ".dat";
        EXPECT_EQ(UpdateFile(Downloaded(name, "S", "<INSTDIR>", c.subcatalog), context_),
                  c.expected);
        EXPECT_FALSE(fs::exists(parent / name)) << "nothing lands beside the program folder";
        EXPECT_FALSE(fs::exists(fs::path("/tmp") / name));
        EXPECT_FALSE(fs::exists(app_.Path() / "C:")) << "a drive letter makes no folder";
        EXPECT_FALSE(fs::exists(app_.Path() / "c:"));
    }
    EXPECT_EQ(test::ReadFile(app_.Path() / "res" / ("sub-" + std::to_string(::getpid()) + ".dat")),
              "S");
}

// A link where the destination, the backup folder or the backup goes is never written
// through: the file it points to keeps its content and mode, and the file fails.
TEST_F(PlacementTest, ALinkAtTheDestinationOrInTheBackupIsAFailure) {
    test::TempDir outside;
    const fs::path victim = outside.Path() / "victim.cfg";
    // plant is a function, not something done while the table is built, because every case starts
    // from a cleaned folder and several use the same names.
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string subcatalog;
    };
    const std::vector<Case> cases = {
        {"destination", [&] { fs::create_symlink(victim, app_.Path() / "data.txt"); }, ""},
        {"a folder the Subcatalog names",
         [&] { fs::create_directory_symlink(outside.Path(), app_.Path() / "sub"); }, "sub\\"},
        {"dangling destination",
         [&] { fs::create_symlink(outside.Path() / "new.cfg", app_.Path() / "data.txt"); }, ""},
        {"backup folder",
         [&] {
             // The old file needs content: a missing or empty destination is not backed up, so the
             // linked Backup folder would never come into play.
             test::WriteFile(app_.Path() / "data.txt", "old");
             fs::create_directory_symlink(outside.Path(), app_.Path() / "Backup");
         },
         ""},
        {"backup file",
         [&] {
             test::WriteFile(app_.Path() / "data.txt", "old");
             fs::create_directory(app_.Path() / "Backup");
             fs::create_symlink(victim, app_.Path() / "Backup" / "data.txt");
         },
         ""},
        {"backup of the running updater",
         [&] {
             // The running updater takes a different route, with its new version in ".new", but
             // its backup goes to the same folder and must refuse a planted link as well.
             test::WriteFile(app_.Path() / "Lumo_UpdateClient", "running");
             fs::create_directory(app_.Path() / "Backup");
             fs::create_symlink(victim, app_.Path() / "Backup" / "Lumo_UpdateClient");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // Clears what the last case left. remove_all deletes a link itself and not what it points
        // to, so the outside folder is untouched; the error code lets names that do not exist
        // pass.
        for (const char* name : {"data.txt", "Backup", "Lumo_UpdateClient", "sub"})
            fs::remove_all(app_.Path() / name, ec);
        fs::remove(outside.Path() / "new.cfg", ec);
        // Content and mode are reset for each case, so damage done in one round is not reported
        // again in the next.
        test::WriteFile(victim, "precious");
        fs::permissions(victim, static_cast<fs::perms>(0600));
        c.plant();
        // The case about the running updater is picked out by the word in its label, so a new
        // label containing "updater" would also be placed under the updater's name.
        const std::string name = std::string(c.label).find("updater") != std::string::npos
                                     ? "Lumo_UpdateClient"
                                     : "data.txt";
        // The content is a script on purpose: a placement that went through the link could also
        // make the victim executable, and the mode check below would show that.
        EXPECT_EQ(UpdateFile(Downloaded(name, "#!/bin/sh\nhostile\n", "<INSTDIR>", c.subcatalog),
                             context_),
                  0);
        EXPECT_EQ(test::ReadFile(victim), "precious");
        EXPECT_EQ(ModeOf(victim), 0600u);
        // Writing through the dangling link would create its target, so this file appearing means
        // the link was followed. The next check does the same for the linked sub-folder and the
        // linked Backup folder.
        EXPECT_FALSE(fs::exists(outside.Path() / "new.cfg"));
        EXPECT_FALSE(fs::exists(outside.Path() / "data.txt"));
    }
}

// Another user plants a link where the temporary file beside the destination goes, in a
// folder both may write, pointing at a private file of the user who runs the updater. The
// placement neither writes through it nor changes the mode of the file it points to.
TEST_F(PlacementTest, ALinkPlantedAtTheTemporaryFileIsNeverFollowed) {
    test::TempDir shared;
    fs::permissions(shared.Path(), static_cast<fs::perms>(0777));
    const fs::path victim = shared.Path() / "victim.key";
    test::WriteFile(victim, "the updater user's secret");
    fs::permissions(victim, static_cast<fs::perms>(0600));
    // Only root may give a file away. The victim must belong to the ordinary user, or plain file
    // permissions would stop a write through the link and the test would pass without showing
    // anything about links.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(victim.c_str(), test::kNobody, test::kNobody), 0);
    }
    fs::create_symlink(victim, shared.Path() / "data.txt.lumo-part");
    context_.specialFolder = [&](SpecialFolder folder) -> std::string {
        return folder == SpecialFolder::Documents ? shared.Path().string() : std::string();
    };
    // Staged before the unprivileged run starts, so that the run covers the placement alone.
    const ManifestFile file = Downloaded("data.txt", "#!/bin/sh\nplaced\n", "<DOCUMENTS>/");

    EXPECT_TRUE(
        test::RunUnprivileged(app_.Path(), [&] { return UpdateFile(file, context_) == 1; }));
    EXPECT_EQ(test::ReadFile(victim), "the updater user's secret");
    EXPECT_EQ(ModeOf(victim), 0600u);
    // symlink_status looks at the link itself; a plain status would follow it to the victim and
    // never report a link.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(shared.Path() / "data.txt.lumo-part")))
        << "the planted link is left as it was";
    // The placement went on beside the link, with a name of its own.
    EXPECT_EQ(test::ReadFile(shared.Path() / "data.txt"), "#!/bin/sh\nplaced\n");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(shared.Path() / "data.txt")));
    // The single name left is the planted link. A second one would be the temporary file that the
    // placement used instead and failed to remove.
    EXPECT_EQ(NamesStartingWith(shared.Path(), "data.txt.lumo-part").size(), 1u)
        << "no temporary is left";
}

// Whoever answers the manifest's address decides an unsigned manifest: it may place files in
// the program folder (as the tool it brings runs anyway), but not into the user's account
// (a script in ~/.local/bin, an autostart entry, ~/.bashrc) nor over the files that say where
// updates come from and whom to trust. Each refusal is a failed placement; the same file
// placed by a signed manifest goes where it is told.
TEST_F(PlacementTest, AnUnsignedManifestPlacesOnlyInsideTheProgramFolder) {
    test::TempDir home;
    test::TempDir elsewhere;
    // Gives the folders outside the program folder real places, so that a refusal comes from the
    // rule for unsigned manifests and not from a folder that cannot be found.
    context_.specialFolder = [&](SpecialFolder folder) -> std::string {
        switch (folder) {
            case SpecialFolder::Profile:
                return home.Path().string();
            case SpecialFolder::Startup:
                return (home.Path() / ".config/autostart").string();
            case SpecialFolder::Documents:
                return docs_.Path().string();
            default:
                return {};
        }
    };
    // The target folders must exist beforehand, since placing outside the program folder does not
    // make them and the signed round is expected to succeed in each.
    fs::create_directories(home.Path() / ".config/autostart");
    fs::create_directories(home.Path() / ".local/bin");
    fs::create_directories(app_.Path() / "sub");
    fs::create_directory_symlink(elsewhere.Path(), app_.Path() / "linked");
    const fs::path beside = app_.Path().parent_path();
    struct Case {
        const char* label;
        std::string name;
        std::string destPath;
        std::string subcatalog;
        fs::path lands;  // where the file goes when it is placed
        int unsigned_;   // the result without a signature
    };
    const std::string pid = std::to_string(::getpid());
    // The check has to look at the joined path, DestPath + Subcatalog + Name: "<INSTDIR>" +
    // "Trust" + "State.ini" names TrustState.ini although no single part does. The protected names
    // are refused in any capitals. In DestPath, a way up, an absolute folder or a link is refused
    // only without a signature, while a Subcatalog may not climb even with one.
    const std::vector<Case> cases = {
        {"the program folder", "a.dat", "<INSTDIR>", "", app_.Path() / "a.dat", 1},
        {"blanks around it", "b.dat", " <INSTDIR>\t", "", app_.Path() / "b.dat", 1},
        {"a sub-folder", "c.dat", "<INSTDIR>", "res\\", app_.Path() / "res/c.dat", 1},
        {"a folder after the placeholder", "d.dat", "<INSTDIR>sub\\", "", app_.Path() / "sub/d.dat",
         1},
        {"a script in ~/.local/bin", "lumo-run", "<PROFILE>\\.local\\bin\\", "",
         home.Path() / ".local/bin/lumo-run", 0},
        {"~/.bashrc", ".bashrc", "<PROFILE>/", "", home.Path() / ".bashrc", 0},
        {"an autostart entry", "lumo.desktop", "<SMSTARTUP>\\", "",
         home.Path() / ".config/autostart/lumo.desktop", 0},
        {"the documents", "e.txt", "<DOCUMENTS>\\", "", docs_.Path() / "e.txt", 0},
        {"an absolute folder", "f.dat", elsewhere.Dir(), "", elsewhere.Path() / "f.dat", 0},
        {"the folder above", "up-" + pid + ".dat", "<INSTDIR>..\\", "",
         beside / ("up-" + pid + ".dat"), 0},
        {"climbing from a folder inside", "up2-" + pid + ".dat", "<INSTDIR>sub/../../", "",
         beside / ("up2-" + pid + ".dat"), 0},
        {"through a link inside", "h.dat", "<INSTDIR>linked/", "", elsewhere.Path() / "h.dat", 0},
        {"the server configuration", "UpdateServerConfig.ini", "<INSTDIR>", "",
         app_.Path() / "UpdateServerConfig.ini", 0},
        {"the server configuration in other letters", "updateserverconfig.INI", "<INSTDIR>", "",
         app_.Path() / "updateserverconfig.INI", 0},
        {"the remembered serials", "TrustState.ini", "<INSTDIR>", "",
         app_.Path() / "TrustState.ini", 0},
        // The three parts are joined with nothing between them.
        {"the server configuration split across DestPath and Name", "ServerConfig.ini",
         "<INSTDIR>Update", "", app_.Path() / "UpdateServerConfig.ini", 0},
        {"the remembered serials split across Subcatalog and Name", "State.ini", "<INSTDIR>",
         "Trust", app_.Path() / "TrustState.ini", 0},
        {"the server configuration split after a folder's way back", "Config.ini",
         "<INSTDIR>.\\UpdateServer", "", app_.Path() / "UpdateServerConfig.ini", 0},
    };
    // Running the same table twice shows that the signature alone decides: every row must give 1
    // when signed, which also proves that the unsigned refusals are not caused by a broken path.
    for (const bool signedManifest : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (signedManifest ? ", signed" : ", unsigned"));
            std::error_code ec;
            // Must come before the two files below are written, because in some rows lands is one
            // of them. They are rewritten in each round since a signed row may have replaced them.
            fs::remove(c.lands, ec);
            test::WriteFile(app_.Path() / "UpdateServerConfig.ini",
                            "[URL]\nURL=http://updates.example/UpdateConfig.ini\n");
            test::WriteFile(app_.Path() / "TrustState.ini", "[Serial]\nUpdateConfig.ini=7\n");
            const std::string content = "#!/bin/sh\n# " + c.name + "\n";
            context_.signedManifest = signedManifest;
            const int expected = signedManifest ? 1 : c.unsigned_;
            EXPECT_EQ(UpdateFile(Downloaded(c.name, content, c.destPath, c.subcatalog), context_),
                      expected);
            if (expected == 1) {
                EXPECT_EQ(test::ReadFile(c.lands), content);
            } else {
                const std::string at = c.lands.filename().string();
                // In these rows the target is a file that rightly exists, so its absence cannot be
                // the test; the two content checks below show that it was not touched.
                if (at != "UpdateServerConfig.ini" && at != "TrustState.ini") {
                    EXPECT_FALSE(fs::exists(c.lands));
                }
                EXPECT_EQ(test::ReadFile(app_.Path() / "UpdateServerConfig.ini"),
                          "[URL]\nURL=http://updates.example/UpdateConfig.ini\n");
                EXPECT_EQ(test::ReadFile(app_.Path() / "TrustState.ini"),
                          "[Serial]\nUpdateConfig.ini=7\n");
            }
            // Some rows land beside the program folder, outside the temporary folder, where a file
            // left behind would outlive the test.
            fs::remove(c.lands, ec);
        }
    }
}

// A Subcatalog's folder is made below the program folder only, whatever the destination:
// below any other destination it must exist already, or the file cannot be placed there.
TEST_F(PlacementTest, ASubcatalogFolderIsMadeOnlyBelowTheProgramFolder) {
    context_.signedManifest = true;
    // The sub-folder is created below the program folder, but the file is meant for newdir below
    // the documents, which does not exist, so the copy fails and the result is 0.
    ASSERT_EQ(UpdateFile(Downloaded("a.txt", "A", "<DOCUMENTS>\\", "newdir\\"), context_), 0);
    EXPECT_FALSE(fs::exists(docs_.Path() / "newdir"));
    EXPECT_TRUE(fs::is_directory(app_.Path() / "newdir"))
        << "made where the program folder would hold it";

    fs::create_directory(docs_.Path() / "olddir");
    ASSERT_EQ(UpdateFile(Downloaded("b.txt", "B", "<DOCUMENTS>\\", "olddir\\"), context_), 1);
    EXPECT_EQ(test::ReadFile(docs_.Path() / "olddir/b.txt"), "B");
}

// What an unsigned update did before stays: the updater's own ".new" copy beside itself and
// the backup of a file it replaces in the program folder.
TEST_F(PlacementTest, AnUnsignedManifestKeepsTheNewCopyAndTheBackups) {
    // The narrower rules judge the destination that the manifest names. The ".new" file and the
    // backup are places the updater chooses itself inside the program folder, and they must keep
    // working.
    context_.signedManifest = false;
    fs::create_directory(app_.Path() / "Backup");
    test::WriteFile(app_.Path() / "Lumo_UpdateClient", "running");
    test::WriteFile(app_.Path() / "lib.so", "v1");
    ASSERT_EQ(UpdateFile(Downloaded("Lumo_UpdateClient", "next", "<INSTDIR>"), context_), 1);
    ASSERT_EQ(UpdateFile(Downloaded("lib.so", "v2", "<INSTDIR>"), context_), 1);
    EXPECT_EQ(test::ReadFile(app_.Path() / "Lumo_UpdateClient"), "running");
    EXPECT_EQ(test::ReadFile(app_.Path() / "Lumo_UpdateClient.new"), "next");
    EXPECT_EQ(test::ReadFile(app_.Path() / "Backup" / "Lumo_UpdateClient"), "running");
    EXPECT_EQ(test::ReadFile(app_.Path() / "lib.so"), "v2");
    EXPECT_EQ(test::ReadFile(app_.Path() / "Backup" / "lib.so"), "v1");
}

// Both separators count on any system, so a Windows path is cut correctly on Linux too. Without a
// separator the whole text is the name, and a path that ends in one has an empty name.
TEST(FileNameOfPath, TakesThePartAfterTheLastSeparator) {
    EXPECT_EQ(FileNameOfPath("C:\\Lumo\\Lumo_UpdateClient.exe"), "Lumo_UpdateClient.exe");
    EXPECT_EQ(FileNameOfPath("/opt/lumo/Lumo_UpdateClient"), "Lumo_UpdateClient");
    EXPECT_EQ(FileNameOfPath("plain"), "plain");
    EXPECT_EQ(FileNameOfPath("dir/"), "");
}

}  // namespace
}  // namespace lumo::updater
