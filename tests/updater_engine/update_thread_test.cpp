// The update worker's stages: downloads, checks, placing, cancels and failures, each
// with the notifications the window sees.
#include "updater_engine/update_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/cache_home.h"
#include "tests/support/deep_tree.h"
#include "tests/updater_engine/file_time.h"
#include "tests/updater_engine/update_thread_fixture.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(UpdateThreadTest, ASuccessfulFlashUpdateReportsEveryStepAndPlacesTheFiles) {
    const FileSpec a{"CommonFile1", "image.zip", std::string(70000, 'i')};
    const FileSpec b{"CommonFile2", "nvFlash", "tool-bytes"};
    FileSpec en{"ENFile1", "en.pak", "english", "", "<INSTDIR>", "lang\\"};
    en.hash = Lower(Md5Hex(en.content));  // a lower-case digest verifies too
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({a, b}, {en}), window), 1);

    EXPECT_EQ(window.Codes(),
              (Codes{1001, 1004, 1003, 1002, 1004, 1003, 1002, 1004, 1003, 1002, 1008, 1008}));
    const auto events = window.Events();
    EXPECT_EQ(events[0].a, 3u);
    EXPECT_EQ(events[0].b, 70000u + 10 + 7);
    std::vector<std::string> current;
    std::vector<std::pair<uint32_t, uint32_t>> downloaded;
    for (const auto& e : events) {
        if (e.code == UpdateNotify::CurrentFile) current.push_back(e.name);
        if (e.code == UpdateNotify::FileDownloaded) downloaded.emplace_back(e.a, e.b);
    }
    EXPECT_EQ(current, (std::vector<std::string>{"image.zip", "nvFlash", "en.pak"}));
    EXPECT_EQ(downloaded,
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, 70000}, {2, 70010}, {3, 70017}}));
    EXPECT_EQ(events[events.size() - 2].a, 0u) << "the transfer's end comes first";
    EXPECT_EQ(events.back().a, 1u) << "then the go-ahead";

    EXPECT_EQ(test::ReadFile(app_.Path() / "Update" / "image.zip"), a.content);
    EXPECT_EQ(test::ReadFile(app_.Path() / "lang" / "en.pak"), "english");
    EXPECT_FALSE(fs::exists(app_.Path() / "nvFlash")) << "no DestPath: not placed";
}

TEST_F(UpdateThreadTest, AFailingFileEndsTheUpdateNamingIt) {
    struct Case {
        const char* name;
        std::function<std::string()> manifest;
        Codes codes;
        UpdateNotify failure;
        std::string failedName;
    };
    const FileSpec good{"CommonFile1", "good.bin", "good"};
    const Case cases[] = {
        {"download fails",
         [&] {
             const std::string path = WriteManifest({good, {"CommonFile2", "gone.bin", "x"}});
             Unserve("gone.bin");
             return path;
         },
         {1001, 1004, 1003, 1002, 1004, 1005, 1008},
         UpdateNotify::DownloadError,
         "gone.bin"},
        {"right size, wrong digest",
         [&] {
             return WriteManifest({good, {"CommonFile2", "bad.bin", "abcd", Md5Hex("abce")}});
         },
         {1001, 1004, 1003, 1002, 1004, 1003, 1002, 1006, 1008},
         UpdateNotify::VerifyError,
         "bad.bin"},
        {"counted but absent section",
         [&] {
             const std::string path = WriteManifest({good});
             std::string text = test::ReadFile(path);
             text.replace(text.find("FileCount=1"), 11, "FileCount=2");
             test::WriteFile(path, text);
             return path;
         },
         {1001, 1004, 1003, 1002, 1004, 1005, 1008},
         UpdateNotify::DownloadError,
         ""},
        {"a name that leaves the folder",
         [&] {
             return WriteManifest({{"CommonFile1", "../escape", "x"}});
         },
         {1001, 1004, 1005, 1008},
         UpdateNotify::DownloadError,
         "../escape"},
        {"placing fails",
         [&] {
             return WriteManifest({good, {"CommonFile2", "p.bin", "p", "", "/nonexistent-root/"}});
         },
         {1001, 1004, 1003, 1002, 1004, 1003, 1002, 1007, 1008},
         UpdateNotify::PlaceError,
         "p.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TemporaryCacheHome freshCache;  // a machine that has not kept these files
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, c.manifest(), window), 0);
        EXPECT_EQ(window.Codes(), c.codes);
        const auto events = window.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].code, c.failure);
        EXPECT_EQ(events[events.size() - 2].name, c.failedName);
        EXPECT_EQ(events.back().a, 0u);
    }
    EXPECT_FALSE(fs::exists(app_.Path() / "escape"));
    EXPECT_FALSE(fs::exists(app_.Path().parent_path() / "escape"));
}

// SHA-256 is checked beside size and MD5 when the manifest gives it, and must be given once
// "UpdateServerConfig.ini" names a publisher key: an MD5 alone can be matched by a forgery.
TEST_F(UpdateThreadTest, SHA256IsCheckedWhenGivenAndRequiredWithAPublisherKey) {
    const std::string content = "image bytes";
    struct Case {
        const char* name;
        bool keyNamed;
        std::optional<std::string> sha256;
        int result;
    };
    const Case cases[] = {
        {"no key, no SHA256", false, std::nullopt, 1},
        {"no key, right SHA256", false, Sha256Hex(content), 1},
        {"no key, wrong SHA256", false, Sha256Hex(content + "x"), 0},
        {"key, no SHA256", true, std::nullopt, 0},
        {"key, empty SHA256", true, "", 0},
        {"key, right SHA256", true, Sha256Hex(content), 1},
        {"key, right SHA256 in lower case", true, Lower(Sha256Hex(content)), 1},
        {"key, wrong SHA256", true, Sha256Hex(content + "x"), 0},
        {"key, SHA256 cut short", true, Sha256Hex(content).substr(0, 63), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TemporaryCacheHome freshCache;  // a machine that has not kept these files
        test::WriteFile(app_.Path() / "UpdateServerConfig.ini",
                        c.keyNamed ? "[URL]\nURL=x\n[Trust]\nPublicKey=AAAA\n" : "[URL]\nURL=x\n");
        FileSpec file{"CommonFile1", "image.zip", content};
        file.sha256 = c.sha256;
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({file}), window), c.result);
        if (c.result == 0) {
            EXPECT_EQ(window.Codes(), (Codes{1001, 1004, 1003, 1002, 1006, 1008}));
            EXPECT_EQ(window.Events().rbegin()[1].name, "image.zip");
        } else {
            EXPECT_EQ(test::ReadFile(app_.Path() / "Update" / "image.zip"), content);
        }
    }
}

// Another program of the user's changes a downloaded file while it is verified: it rewrites
// the part already read, or puts a file of its own under the name, so the digest of what was
// read still matches what the manifest says. The file is refused (VerifyError), not placed.
TEST_F(UpdateThreadTest, AFileChangedWhileItIsVerifiedIsRefused) {
    const std::string content(3 * kDigestBlockSize, 'v');
    const fs::path local = app_.Path() / "Update" / "image.img";
    const std::string zeros(kDigestBlockSize, '\0');
    const struct {
        const char* label;
        std::function<void()> change;
    } cases[] = {
        {"the block already read rewritten",
         [&] {
             const int fd = ::open(local.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0),
                       static_cast<ssize_t>(zeros.size()));
             ::close(fd);
         }},
        {"another file put in its place",
         [&] {
             test::WriteFile(local.string() + ".other", std::string(content.size(), '\0'));
             fs::rename(local.string() + ".other", local);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const test::TemporaryCacheHome freshCache;
        std::error_code ec;
        fs::remove(app_.Path() / "image.img", ec);
        const std::string manifest =
            WriteManifest({{"CommonFile1", "image.img", content, "", "<INSTDIR>"}});
        int rests = 0;
        environment_.digest.sleep = [&](std::chrono::milliseconds) {
            // The first digest is the verify stage's (nothing was there before the download);
            // its second rest follows the first block's read.
            if (++rests != 2) return;
            test::WaitForTheNextFileTimeTick();
            c.change();
        };
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest, window), 0);
        const auto events = window.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].code, UpdateNotify::VerifyError);
        EXPECT_EQ(events[events.size() - 2].name, "image.img");
        EXPECT_EQ(events.back().a, 0u);
        EXPECT_FALSE(fs::exists(app_.Path() / "image.img")) << "the changed file was placed";
    }
}

TEST_F(UpdateThreadTest, NothingToDoStillFinishesTwice) {
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({}), window), 1);
    EXPECT_EQ(window.Codes(), (Codes{1001, 1008, 1008}));
    EXPECT_EQ(window.Events()[0].a, 0u);
    EXPECT_EQ(window.Events()[0].b, 0u);

    test::RecordingWindow noManifest;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, "", noManifest), 0);
    EXPECT_EQ(noManifest.Codes(), Codes{1008});
}

TEST_F(UpdateThreadTest, CancelDuringADownloadStopsAfterThatFile) {
    const std::string manifest = WriteManifest(
        {{"CommonFile1", "big.bin", std::string(600000, 'b')}, {"CommonFile2", "next.bin", "n"}});
    uint64_t now = 1000;
    environment_.download.tickMs = [&] { return now += 300; };  // every read notifies
    CUpdateThread worker(CUpdateThread::Kind::Flash, environment_);
    test::RecordingWindow window;
    window.onEvent = [&](const test::RecordingWindow::Event& e) {
        if (e.code == UpdateNotify::Progress) {
            worker.cancelRequested = 1;  // what the window's cancel does
            downloadStopRequested = 1;
        }
    };
    worker.manifestPath = manifest;
    worker.notifyWindow = &window;
    EXPECT_EQ(worker.Run(), 0);
    EXPECT_EQ(window.Codes(), (Codes{1001, 1004, 1003, 1002, 1008}));
    EXPECT_EQ(window.Events().back().a, 0u);
    EXPECT_LT(fs::file_size(app_.Path() / "Update" / "big.bin"), 600000u);
}

// A file whose digest is wrong never reaches its destination, and no file is placed before
// every file of the update has been verified, wherever the bad one stands in the list.
TEST_F(UpdateThreadTest, NothingIsPlacedUntilEveryFileIsVerified) {
    const FileSpec good{"CommonFile1", "good.cfg", "good", "", "<INSTDIR>"};
    const FileSpec bad{"CommonFile2", "bad.cfg", "abcd", Md5Hex("abce"), "<INSTDIR>"};
    const FileSpec badFirst{"CommonFile1", "bad.cfg", "abcd", Md5Hex("abce"), "<INSTDIR>"};
    const FileSpec goodLast{"CommonFile2", "good.cfg", "good", "", "<INSTDIR>"};
    struct Case {
        const char* label;
        std::vector<FileSpec> common;
        std::vector<FileSpec> language;
    };
    const Case cases[] = {
        {"bad file last", {good, bad}, {}},
        {"bad file first", {badFirst, goodLast}, {}},
        {"bad language file after good common files",
         {good},
         {{"ENFile1", "bad.cfg", "abcd", Md5Hex("abce"), "<INSTDIR>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::RecordingWindow window;
        EXPECT_EQ(
            RunWorker(CUpdateThread::Kind::Flash, WriteManifest(c.common, c.language), window), 0);
        const auto events = window.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].code, UpdateNotify::VerifyError);
        EXPECT_EQ(events[events.size() - 2].name, "bad.cfg");
        EXPECT_FALSE(fs::exists(app_.Path() / "bad.cfg"))
            << "the file with the wrong digest was placed";
        EXPECT_FALSE(fs::exists(app_.Path() / "good.cfg"))
            << "a file was placed before every file was verified";
        EXPECT_EQ(test::ReadFile(app_.Path() / "Update" / "bad.cfg"), "abcd")
            << "it stays downloaded";
    }
}

// A cancel ends the update at once in every stage: nothing more is verified, placed or
// reported as failed, and the digest of a large file stops between its blocks.
TEST_F(UpdateThreadTest, ACancelEndsEveryStageWithoutFailureOrPlacing) {
    const test::TempDir docs;
    FileSpec small{"CommonFile1", "small.cfg", "small", "", "<DOCUMENTS>/"};
    FileSpec large{"CommonFile2", "large.img", std::string(2 * kDigestBlockSize, 'L'), "",
                   "<INSTDIR>"};
    // Signed (a key named), as a manifest that places outside the program folder must be.
    test::WriteFile(app_.Path() / "UpdateServerConfig.ini",
                    "[URL]\nURL=x\n[Trust]\nPublicKey=AAAA\n");
    small.sha256 = Sha256Hex(small.content);
    large.sha256 = Sha256Hex(large.content);
    enum class At { LastDownloadDone, FirstDigestRest, LastDigestTick, FirstPlacement };
    struct Case {
        const char* label;
        At at;
        size_t rests;      // rests the digest took in all
        bool smallPlaced;  // the first file was placed before the cancel came
        Codes codes;
    };
    const Codes transfers{1001, 1004, 1003, 1002, 1004, 1003, 1002, 1008};
    const Case cases[] = {
        {"before verifying", At::LastDownloadDone, 0, false, transfers},
        {"while verifying", At::FirstDigestRest, 1, false, transfers},
        {"before placing", At::LastDigestTick, 4, false, transfers},
        {"while placing", At::FirstPlacement, 4, true, transfers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const test::TemporaryCacheHome freshCache;  // a machine that has not kept these files
        downloadStopRequested = 0;
        fs::remove(docs.Path() / "small.cfg");
        fs::remove(app_.Path() / "large.img");
        const std::string manifest = WriteManifest({small, large});
        UpdateEnvironment environment = environment_;
        CUpdateThread* running = nullptr;
        auto cancel = [&] {
            running->cancelRequested = 1;  // what the window's cancel does
            downloadStopRequested = 1;
        };
        size_t rests = 0;
        int ticks = 0;
        environment.digest.sleep = [&](std::chrono::milliseconds) {
            if (++rests == 1 && c.at == At::FirstDigestRest) cancel();
        };
        // Two reads of the large file, each between two ticks: the fourth tick ends the last read.
        environment.digest.tickMs = [&] {
            if (++ticks == 4 && c.at == At::LastDigestTick) cancel();
            return uint64_t{1000};
        };
        environment.specialFolder = [&](platform::SpecialFolder) {
            if (c.at == At::FirstPlacement) cancel();
            return docs.Path().string();
        };
        CUpdateThread worker(CUpdateThread::Kind::Flash, environment);
        running = &worker;
        test::RecordingWindow window;
        window.onEvent = [&](const test::RecordingWindow::Event& e) {
            if (e.code == UpdateNotify::FileDownloaded && e.a == 2 && c.at == At::LastDownloadDone)
                cancel();
        };
        worker.manifestPath = manifest;
        worker.notifyWindow = &window;
        EXPECT_EQ(worker.Run(), 0);
        EXPECT_EQ(window.Codes(), c.codes);
        EXPECT_EQ(window.Events().back().a, 0u);
        EXPECT_EQ(rests, c.rests);
        EXPECT_EQ(fs::exists(docs.Path() / "small.cfg"), c.smallPlaced);
        EXPECT_FALSE(fs::exists(app_.Path() / "large.img"));
    }
}

TEST_F(UpdateThreadTest, ACancelEndsTheOtaChecksWithoutFailure) {
    const std::string content(2 * kDigestBlockSize, 'o');
    const std::string manifest = WriteOtaManifest("ota.zip", content);
    struct Case {
        const char* label;
        bool keptFromEarlierRun;  // the package is already there and valid
        bool cancelAtDownloadDone;
        Codes codes;
    };
    const Case cases[] = {
        {"before verifying", false, true, {1001, 1004, 1003, 1002, 1008}},
        {"while verifying", false, false, {1001, 1004, 1003, 1002, 1008}},
        {"while checking the package kept from the run before", true, false, {1001, 1002, 1008}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        downloadStopRequested = 0;
        fs::remove_all(app_.Path() / "OTAUpdate");
        if (c.keptFromEarlierRun) test::WriteFile(app_.Path() / "OTAUpdate" / "ota.zip", content);
        UpdateEnvironment environment = environment_;
        CUpdateThread* running = nullptr;
        auto cancel = [&] {
            running->cancelRequested = 1;
            downloadStopRequested = 1;
        };
        size_t rests = 0;
        environment.digest.sleep = [&](std::chrono::milliseconds) {
            if (++rests == 1 && !c.cancelAtDownloadDone) cancel();
        };
        CUpdateThread worker(CUpdateThread::Kind::Ota, environment);
        running = &worker;
        test::RecordingWindow window;
        window.onEvent = [&](const test::RecordingWindow::Event& e) {
            if (e.code == UpdateNotify::FileDownloaded && c.cancelAtDownloadDone) cancel();
        };
        worker.manifestPath = manifest;
        worker.packageSection = "1.4.2-1.4.3";
        worker.notifyWindow = &window;
        EXPECT_EQ(worker.Run(), 0);
        EXPECT_EQ(window.Codes(), c.codes);
        EXPECT_EQ(rests, c.cancelAtDownloadDone ? 0u : 1u) << "the digest stops at its next block";
        if (c.keptFromEarlierRun) {
            EXPECT_EQ(test::ReadFile(app_.Path() / "OTAUpdate" / "ota.zip"), content)
                << "the kept package is intact";
        }
    }
}

TEST_F(UpdateThreadTest, AnOtaRunKeepsAValidPackageFromTheRunBefore) {
    const FileSpec package{"1.4.2-1.4.3", "ota-1.4.3.zip", std::string(50000, 'o')};
    // An OTA manifest: the package section and no common files.
    const std::string manifest = WriteOtaManifest(package.name, package.content);

    test::RecordingWindow first;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, first, "1.4.2-1.4.3"), 1);
    EXPECT_EQ(first.Codes(), (Codes{1001, 1004, 1003, 1002, 1004, 1008, 1008}));
    EXPECT_EQ(test::ReadFile(app_.Path() / "OTAUpdate" / package.name), package.content);

    Unserve(package.name);  // nothing is fetched the second time
    test::RecordingWindow second;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, second, "1.4.2-1.4.3"), 1);
    EXPECT_EQ(second.Codes(), (Codes{1001, 1004, 1002, 1004, 1008, 1008}));

    test::RecordingWindow absent;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, absent, "1.4.3-1.5.0"), 0);
    EXPECT_EQ(absent.Codes(), (Codes{1001, 1004, 1005, 1008}));
}

// What a copy left in the OTA folder when a run was ended hard goes at the start of the next
// run; nothing else there is touched.
TEST_F(UpdateThreadTest, AnOtaRunSweepsTheCopiesAHardExitLeft) {
    const FileSpec package{"1.4.2-1.4.3", "ota-1.4.3.zip", std::string(50000, 'o')};
    const std::string manifest = WriteOtaManifest(package.name, package.content);
    const fs::path folder = app_.Path() / "OTAUpdate";
    fs::create_directory(folder);
    const fs::path leftover = folder / (package.name + ".lumo-part-Xy12Zq");
    test::WriteFile(leftover, std::string(30000, 'o'));
    const fs::path notes = folder / "notes.lumo-part-of-mine.txt";
    test::WriteFile(notes, "mine");
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, window, "1.4.2-1.4.3"), 1);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_EQ(test::ReadFile(folder / package.name), package.content);
}

TEST_F(UpdateThreadTest, ADownloadFolderThatCannotBeRemovedStopsBeforeAnyDownload) {
    test::WriteFile(app_.Path() / "Update", "a file where the folder should be");
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({{"CommonFile1", "a.bin", "a"}}),
                        window),
              0);
    ASSERT_EQ(window.messages.size(), 1u);
    EXPECT_EQ(window.messages[0].first, "删除文件夹以及文件失败!");
    EXPECT_EQ(window.messages[0].second, "");
    EXPECT_EQ(window.Codes(), Codes{1008});
}

// A server that sends more than the manifest's "Size" fails that file's download, and no
// more than the size is written.
TEST_F(UpdateThreadTest, ABodyLargerThanItsSizeFailsItsDownload) {
    const std::string manifest = WriteManifest({{"CommonFile1", "image.zip", "1234"}});
    {
        std::lock_guard lock(mutex_);
        served_["image.zip"] = std::string(100000, 'x');
    }
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest, window), 0);
    const Codes codes = window.Codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[codes.size() - 2], 1005) << "a failed download, not a failed check";
    EXPECT_EQ(window.Events()[window.Events().size() - 2].name, "image.zip");
    EXPECT_LE(test::ReadFile(app_.Path() / "Update" / "image.zip").size(), 4u)
        << "nothing past the size is kept";
}

// Before a byte is fetched the download folder's disk must hold what the files need; what a
// kept package already takes counts as there.
TEST_F(UpdateThreadTest, TooLittleFreeSpaceFailsBeforeAnyDownload) {
    const FileSpec a{"CommonFile1", "image.zip", std::string(6000, 'i')};
    const FileSpec b{"CommonFile2", "tool", std::string(4000, 't')};
    std::atomic<int> fetched{0};
    server_.Server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
        ++fetched;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    struct Case {
        uint64_t free;
        int result;
        Codes codes;
    };
    const std::vector<Case> cases = {
        {9999, 0, {1001, 1005, 1008}},
        {10000, 1, {1001, 1004, 1003, 1002, 1004, 1003, 1002, 1008, 1008}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        const test::TemporaryCacheHome freshCache;  // a machine that has not kept these files
        fetched = 0;
        std::vector<std::string> asked;
        environment_.freeSpace = [&](const std::string& folder) {
            asked.push_back(folder);
            return c.free;
        };
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({a, b}), window), c.result);
        EXPECT_EQ(window.Codes(), c.codes);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), app_.Dir() + "Update");
        if (c.result == 0) {
            EXPECT_EQ(window.Events()[1].name, "image.zip") << "the first file is named";
            EXPECT_EQ(fetched.load(), 0) << "nothing was fetched";
        }
    }

    // An OTA package kept from the run before needs no more room.
    const std::string manifest = WriteOtaManifest("ota.zip", "12345");
    test::WriteFile(app_.Path() / "OTAUpdate" / "ota.zip", "12345");
    environment_.freeSpace = [](const std::string&) { return uint64_t{0}; };
    test::RecordingWindow kept;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, kept, "1.4.2-1.4.3"), 1);

    // Once that package is also kept in the cache, the two names share its blocks: a new
    // package of the same name and size frees nothing by replacing it.
    environment_.freeSpace = nullptr;
    ASSERT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, kept, "1.4.2-1.4.3"), 1);
    ASSERT_EQ(fs::hard_link_count(app_.Path() / "OTAUpdate" / "ota.zip"), 2u);
    WriteOtaManifest("ota.zip", "54321");
    environment_.freeSpace = [](const std::string&) { return uint64_t{4}; };
    test::RecordingWindow newer;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, newer, "1.4.2-1.4.3"), 0);
    EXPECT_EQ(newer.Codes(), (Codes{1001, 1005, 1008}));
}

// The next flash run empties a download folder that an earlier archive left with a tree no
// path can name, and goes on to its downloads.
TEST_F(UpdateThreadTest, AFlashRunEmptiesADownloadFolderNoPathCanName) {
    ASSERT_TRUE(test::BuildDeepTree(app_.Path() / "Update" / "image",
                                    {40, std::string(200, 'n'), 0, {{20, 0000}}}));
    const test::TemporaryCacheHome freshCache;  // no other test finds "a.bin" kept by this one
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash,
                        WriteManifest({{"CommonFile1", "a.bin", "abc"}}), window),
              1);
    EXPECT_TRUE(window.messages.empty());
    EXPECT_EQ(window.Codes(), (Codes{1001, 1004, 1003, 1002, 1008, 1008}));
    EXPECT_FALSE(fs::exists(app_.Path() / "Update" / "image"));
    EXPECT_EQ(test::ReadFile(app_.Path() / "Update" / "a.bin"), "abc");
}

// Tells when the worker has deleted itself.
class ObservedThread : public CUpdateThread {
  public:
    ObservedThread(UpdateEnvironment environment, std::promise<void>& gone)
        : CUpdateThread(Kind::Flash, std::move(environment)), gone_(gone) {}
    ~ObservedThread() override { gone_.set_value(); }

  private:
    std::promise<void>& gone_;
};

TEST_F(UpdateThreadTest, AStartedWorkerDeletesItselfWhenItEnds) {
    std::promise<void> gone;
    test::RecordingWindow window;
    auto* worker = new ObservedThread(environment_, gone);
    worker->manifestPath = WriteManifest({{"CommonFile1", "a.bin", "abc"}});
    worker->notifyWindow = &window;
    ASSERT_TRUE(worker->CreateThread().valid());
    ASSERT_EQ(gone.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(window.Codes(), (Codes{1001, 1004, 1003, 1002, 1008, 1008}));
}

}  // namespace
}  // namespace lumo::updater
