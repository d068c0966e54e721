#include "updater_engine/update_thread.h"

#include <gtest/gtest.h>
#include <thread>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <openssl/evp.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "tests/support/deep_tree.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "tests/updater_engine/file_time.h"
#include "tests/updater_engine/md5_hex.h"
#include "tests/updater_engine/range_server.h"
#include "tests/updater_engine/recording_window.h"
#include "updater_engine/part_store.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Codes = std::vector<int>;

using test::Md5Hex;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One file of a test manifest and what the server holds for it.
struct FileSpec {
    std::string section;
    std::string name;
    std::string content;
    std::string hash = {};  // empty: the content's digest
    std::string destPath = {};
    std::string subcatalog = {};
    std::optional<std::string> sha256 = {};  // written as SHA256= when set
};

// The upper-case SHA-256 text of `bytes`, from libcrypto in one call.
std::string Sha256Hex(const std::string& bytes) {
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return BytesToHex(digest, length);
}

class UpdateThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        downloadStopRequested = 0;
        server_.Server().Get(R"(/files/(.+))", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
            std::lock_guard lock(mutex_);
            const auto found = served_.find(req.matches[1]);
            if (found == served_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(found->second, "application/octet-stream");
        });
        ASSERT_TRUE(server_.Start());
        environment_.appDirectory = app_.Dir();
        environment_.languageId = 1033;
        environment_.ownExecutableName = "Lumo_UpdateClient";
        environment_.download.throttle = false;
        environment_.download.tickMs = [] { return uint64_t{1000}; };
        environment_.digest.sleep = [](std::chrono::milliseconds) {};
        environment_.download.sleep = [](std::chrono::milliseconds) {};
    }
    void TearDown() override { downloadStopRequested = 0; }

    // Writes the manifest for `common` files and `language` files (served unless `serve`
    // says otherwise) and returns its path.
    std::string WriteManifest(const std::vector<FileSpec>& common,
                              const std::vector<FileSpec>& language = {},
                              const std::string& extra = "") {
        std::string text = "[COMMON]\nFileCount=" + std::to_string(common.size()) + "\n";
        auto section = [&](const FileSpec& f) {
            text += "[" + f.section + "]\nName=" + f.name + "\nURL=" + server_.Url("/files/" + f.name) +
                    "\nSize=" + std::to_string(f.content.size()) +
                    "\nHash=" + (f.hash.empty() ? Md5Hex(f.content) : f.hash) +
                    (f.sha256 ? "\nSHA256=" + *f.sha256 : std::string()) + "\nDestPath=" + f.destPath + "\nSubcatalog=" + f.subcatalog + "\n";
            std::lock_guard lock(mutex_);
            served_[f.name] = f.content;
        };
        for (const FileSpec& f : common) section(f);
        if (!language.empty()) {
            text += "[LANGUAGE]\n1033=EN\n[EN]\nFileCount=" + std::to_string(language.size()) + "\n";
            for (const FileSpec& f : language) section(f);
        }
        text += extra;
        const fs::path path = app_.Path() / "UpdateConfig.ini";
        test::WriteFile(path, text);
        return path.string();
    }

    void Unserve(const std::string& name) {
        std::lock_guard lock(mutex_);
        served_.erase(name);
    }

    int RunWorker(CUpdateThread::Kind kind, const std::string& manifest,
                  test::RecordingWindow& window, const std::string& package = "") {
        CUpdateThread worker(kind, environment_);
        worker.manifestPath = manifest;
        worker.packageSection = package;
        worker.notifyWindow = &window;
        return worker.Run();
    }

    test::TempDir app_;
    test::HttpTestServer server_;
    UpdateEnvironment environment_;
    std::mutex mutex_;
    std::map<std::string, std::string> served_;
};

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
    EXPECT_EQ(downloaded, (std::vector<std::pair<uint32_t, uint32_t>>{
                              {1, 70000}, {2, 70010}, {3, 70017}}));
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
         {1001, 1004, 1003, 1002, 1004, 1005, 1008}, UpdateNotify::DownloadError, "gone.bin"},
        {"right size, wrong digest",
         [&] {
             return WriteManifest({good, {"CommonFile2", "bad.bin", "abcd", Md5Hex("abce")}});
         },
         {1001, 1004, 1003, 1002, 1004, 1003, 1002, 1006, 1008}, UpdateNotify::VerifyError,
         "bad.bin"},
        {"counted but absent section",
         [&] {
             const std::string path = WriteManifest({good});
             std::string text = test::ReadFile(path);
             text.replace(text.find("FileCount=1"), 11, "FileCount=2");
             test::WriteFile(path, text);
             return path;
         },
         {1001, 1004, 1003, 1002, 1004, 1005, 1008}, UpdateNotify::DownloadError, ""},
        {"a name that leaves the folder",
         [&] { return WriteManifest({{"CommonFile1", "../escape", "x"}}); },
         {1001, 1004, 1005, 1008}, UpdateNotify::DownloadError, "../escape"},
        {"placing fails",
         [&] {
             return WriteManifest({good, {"CommonFile2", "p.bin", "p", "", "/nonexistent-root/"}});
         },
         {1001, 1004, 1003, 1002, 1004, 1003, 1002, 1007, 1008}, UpdateNotify::PlaceError,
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
             ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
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
        const std::string manifest = WriteManifest({{"CommonFile1", "image.img", content, "", "<INSTDIR>"}});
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

// A part kept from an interrupted run that was damaged while it waited: the resumed file
// fails its check, is dropped and fetched once more from zero, and only once.
TEST_F(UpdateThreadTest, ADamagedKeptPartIsDroppedAndFetchedOnceMoreFromZero) {
    struct Case {
        const char* label;
        bool serverStillWrong;  // the whole body does not match the manifest either
        int result;
        Codes codes;
    };
    const std::vector<Case> cases = {
        {"the whole body is right", false, 1, {1001, 1004, 1003, 1002, 1003, 1008, 1008}},
        {"the whole body is wrong too", true, 0, {1001, 1004, 1003, 1002, 1003, 1006, 1008}},
    };
    const std::string content = [] {
        std::string bytes(400000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 97);
        return bytes;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const test::TemporaryCacheHome freshCache;  // a machine that has not kept these files
        test::RangeServer server;
        ASSERT_TRUE(server.Start());
        server.SetFile(content, "\"v1\"");
        // An earlier run that ended at half, whose kept part then got damaged.
        server.CutOnceAt(content.size() / 2);
        DownloadOptions first = environment_.download;
        first.resume = true;
        ASSERT_EQ(DownloadToFile(server.Url(), (app_.Path() / "scratch").string(), nullptr, first),
                  kDownloadReadFailed);
        const std::string partial = PartialDownloadPath(server.Url());
        ASSERT_EQ(fs::file_size(partial), content.size() / 2);
        {
            std::fstream damage(partial, std::ios::in | std::ios::out | std::ios::binary);
            damage.seekp(1000);
            damage.write("XXXX", 4);
        }
        if (c.serverStillWrong) {
            std::string wrong = content;
            wrong[5] ^= 1;
            server.SetFile(wrong, "\"v1\"");
        }
        const fs::path manifest = app_.Path() / "UpdateConfig.ini";
        test::WriteFile(manifest, "[COMMON]\nFileCount=1\n[CommonFile1]\nName=image.zip\nURL=" + server.Url() +
                                      "\nSize=" + std::to_string(content.size()) + "\nHash=" + Md5Hex(content) +
                                      "\nDestPath=\nSubcatalog=\n");
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest.string(), window), c.result);
        EXPECT_EQ(window.Codes(), c.codes);
        const auto log = server.Log();
        ASSERT_EQ(log.size(), 3u) << "cut, resumed, once more from zero";
        EXPECT_EQ(log[1].range, "bytes=" + std::to_string(content.size() / 2) + "-");
        EXPECT_EQ(log[2].range, "") << "from zero";
        if (c.result == 1) {
            EXPECT_TRUE(test::ReadFile(app_.Path() / "Update" / "image.zip") == content);
        }
        EXPECT_FALSE(fs::exists(partial));
    }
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
        {"bad language file after good common files", {good},
         {{"ENFile1", "bad.cfg", "abcd", Md5Hex("abce"), "<INSTDIR>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest(c.common, c.language), window), 0);
        const auto events = window.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].code, UpdateNotify::VerifyError);
        EXPECT_EQ(events[events.size() - 2].name, "bad.cfg");
        EXPECT_FALSE(fs::exists(app_.Path() / "bad.cfg")) << "the file with the wrong digest was placed";
        EXPECT_FALSE(fs::exists(app_.Path() / "good.cfg")) << "a file was placed before every file was verified";
        EXPECT_EQ(test::ReadFile(app_.Path() / "Update" / "bad.cfg"), "abcd") << "it stays downloaded";
    }
}

// A cancel ends the update at once in every stage: nothing more is verified, placed or
// reported as failed, and the digest of a large file stops between its blocks.
TEST_F(UpdateThreadTest, ACancelEndsEveryStageWithoutFailureOrPlacing) {
    const test::TempDir docs;
    FileSpec small{"CommonFile1", "small.cfg", "small", "", "<DOCUMENTS>/"};
    FileSpec large{"CommonFile2", "large.img", std::string(2 * kDigestBlockSize, 'L'), "", "<INSTDIR>"};
    // Signed (a key named), as a manifest that places outside the program folder must be.
    test::WriteFile(app_.Path() / "UpdateServerConfig.ini", "[URL]\nURL=x\n[Trust]\nPublicKey=AAAA\n");
    small.sha256 = Sha256Hex(small.content);
    large.sha256 = Sha256Hex(large.content);
    enum class At { LastDownloadDone, FirstDigestRest, LastDigestTick, FirstPlacement };
    struct Case {
        const char* label;
        At at;
        size_t rests;        // rests the digest took in all
        bool smallPlaced;    // the first file was placed before the cancel came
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
            if (e.code == UpdateNotify::FileDownloaded && e.a == 2 && c.at == At::LastDownloadDone) cancel();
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
    const std::string manifest = (app_.Path() / "UpdateConfig_OTA.ini").string();
    test::WriteFile(manifest, "[UPDATE]\nVersion=1.4.3\n[1.4.2-1.4.3]\nName=ota.zip\nURL=" +
                                  server_.Url("/files/ota.zip") + "\nSize=" + std::to_string(content.size()) +
                                  "\nHash=" + Md5Hex(content) + "\n");
    {
        std::lock_guard lock(mutex_);
        served_["ota.zip"] = content;
    }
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
            EXPECT_EQ(test::ReadFile(app_.Path() / "OTAUpdate" / "ota.zip"), content) << "the kept package is intact";
        }
    }
}

TEST_F(UpdateThreadTest, AnOtaRunKeepsAValidPackageFromTheRunBefore) {
    const FileSpec package{"1.4.2-1.4.3", "ota-1.4.3.zip", std::string(50000, 'o')};
    const std::string manifest = WriteManifest({}, {}, "");
    // An OTA manifest: the package section and no common files.
    std::string text = "[UPDATE]\nVersion=1.4.3\n[1.4.2-1.4.3]\nName=" + package.name +
                       "\nURL=" + server_.Url("/files/" + package.name) +
                       "\nSize=50000\nHash=" + Md5Hex(package.content) + "\n";
    served_[package.name] = package.content;
    test::WriteFile(manifest, text);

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
    const std::string manifest = WriteManifest({}, {}, "");
    test::WriteFile(manifest, "[UPDATE]\nVersion=1.4.3\n[1.4.2-1.4.3]\nName=" + package.name + "\nURL=" +
                                  server_.Url("/files/" + package.name) + "\nSize=50000\nHash=" +
                                  Md5Hex(package.content) + "\n");
    served_[package.name] = package.content;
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

// A part whose lock cannot be taken (a network home without locks, say) could be written by
// two updaters at once: the file is fetched alone into the download folder instead, and the
// cache's part is never written.
TEST_F(UpdateThreadTest, APartWhoseLockCannotBeTakenIsNotShared) {
    const test::TemporaryCacheHome freshCache;
    const std::string content(300000, 'p');
    test::RangeServer server;
    ASSERT_TRUE(server.Start());
    server.SetFile(content, "\"v1\"");
    server.CutOnceAt(content.size() / 2);
    const std::string partial = PartialDownloadPath(server.Url());
    fs::create_directory(partial + ".lock");
    const fs::path manifest = app_.Path() / "UpdateConfig.ini";
    test::WriteFile(manifest, "[COMMON]\nFileCount=1\n[CommonFile1]\nName=image.zip\nURL=" + server.Url() +
                                  "\nSize=" + std::to_string(content.size()) + "\nHash=" + Md5Hex(content) +
                                  "\nDestPath=\nSubcatalog=\n");
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest.string(), window), 1);
    EXPECT_TRUE(test::ReadFile(app_.Path() / "Update" / "image.zip") == content);
    const auto log = server.Log();
    ASSERT_EQ(log.size(), 2u) << "cut, then tried again";
    EXPECT_EQ(log[1].range, "") << "no shared part to continue";
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(UpdateThreadTest, ADownloadFolderThatCannotBeRemovedStopsBeforeAnyDownload) {
    test::WriteFile(app_.Path() / "Update", "a file where the folder should be");
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash,
                        WriteManifest({{"CommonFile1", "a.bin", "a"}}), window),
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
    EXPECT_LE(test::ReadFile(app_.Path() / "Update" / "image.zip").size(), 4u) << "nothing past the size is kept";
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
    const std::string manifest = WriteManifest({});
    test::WriteFile(manifest, "[UPDATE]\nVersion=1.4.3\n[1.4.2-1.4.3]\nName=ota.zip\nURL=" +
                                  server_.Url("/files/ota.zip") + "\nSize=5\nHash=" + Md5Hex("12345") + "\n");
    {
        std::lock_guard lock(mutex_);
        served_["ota.zip"] = "12345";
    }
    test::WriteFile(app_.Path() / "OTAUpdate" / "ota.zip", "12345");
    environment_.freeSpace = [](const std::string&) { return uint64_t{0}; };
    test::RecordingWindow kept;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, kept, "1.4.2-1.4.3"), 1);

    // Once that package is also kept in the cache, the two names share its blocks: a new
    // package of the same name and size frees nothing by replacing it.
    environment_.freeSpace = nullptr;
    ASSERT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, kept, "1.4.2-1.4.3"), 1);
    ASSERT_EQ(fs::hard_link_count(app_.Path() / "OTAUpdate" / "ota.zip"), 2u);
    test::WriteFile(manifest, "[UPDATE]\nVersion=1.4.3\n[1.4.2-1.4.3]\nName=ota.zip\nURL=" +
                                  server_.Url("/files/ota.zip") + "\nSize=5\nHash=" + Md5Hex("54321") + "\n");
    {
        std::lock_guard lock(mutex_);
        served_["ota.zip"] = "54321";
    }
    environment_.freeSpace = [](const std::string&) { return uint64_t{4}; };
    test::RecordingWindow newer;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, newer, "1.4.2-1.4.3"), 0);
    EXPECT_EQ(newer.Codes(), (Codes{1001, 1005, 1008}));
}

// The files a run verified are kept: the next run (the next headset) copies them from the
// cache, asks the server nothing and reads no digest. A kept file that changed, even keeping
// its size, is not used: it is fetched again and kept anew.
TEST_F(UpdateThreadTest, ASecondRunTakesVerifiedFilesFromTheCacheWithoutARequest) {
    const test::TemporaryCacheHome freshCache;  // the first run must not find "nvFlash" kept by another test
    const FileSpec image{"CommonFile1", "image.zip", std::string(3 * kDigestBlockSize, 'i'), "", "<INSTDIR>"};
    const FileSpec tool{"CommonFile2", "nvFlash", "tool-bytes"};
    std::mutex requestsMutex;
    std::vector<std::string> requests;
    server_.Server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(requestsMutex);
        requests.push_back(req.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto requested = [&] {
        std::lock_guard lock(requestsMutex);
        return std::exchange(requests, {});
    };
    size_t digestRests = 0;
    environment_.digest.sleep = [&](std::chrono::milliseconds) { ++digestRests; };
    const std::string manifest = WriteManifest({image, tool});
    const Codes downloaded{1001, 1004, 1003, 1002, 1004, 1003, 1002, 1008, 1008};
    const Codes cached{1001, 1004, 1002, 1004, 1002, 1008, 1008};

    test::RecordingWindow first;
    ASSERT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest, first), 1);
    EXPECT_EQ(first.Codes(), downloaded);
    EXPECT_EQ(requested().size(), 2u);
    EXPECT_GT(digestRests, 0u);

    fs::remove(app_.Path() / "image.zip");
    digestRests = 0;
    test::RecordingWindow second;
    ASSERT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest, second), 1);
    EXPECT_EQ(second.Codes(), cached);
    EXPECT_EQ(second.Events()[4].a, 2u) << "the totals are counted as for a download";
    EXPECT_EQ(second.Events()[4].b, image.content.size() + tool.content.size());
    EXPECT_TRUE(requested().empty()) << "nothing was asked of the server";
    EXPECT_EQ(digestRests, 0u) << "no kept file was read for its digest";
    EXPECT_TRUE(test::ReadFile(app_.Path() / "image.zip") == image.content);
    EXPECT_EQ(test::ReadFile(app_.Path() / "Update" / "nvFlash"), tool.content);

    // Someone writes into the kept image.
    const std::string folder = VerifiedCache::ForThisUser().Folder();
    std::string entry;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().extension() != ".stamp" && fs::file_size(item.path()) == image.content.size()) {
            entry = item.path().string();
        }
    }
    ASSERT_FALSE(entry.empty());
    struct stat before {};
    ASSERT_EQ(::stat(entry.c_str(), &before), 0);
    ::chmod(entry.c_str(), 0600);
    {
        std::fstream damage(entry, std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(12345);
        damage.write("X", 1);
    }
    // Its time moves on as a later write's would (two writes in one clock tick share a time).
    const struct timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, 0), 0);
    test::RecordingWindow third;
    ASSERT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest, third), 1);
    EXPECT_EQ(third.Codes(), (Codes{1001, 1004, 1003, 1002, 1004, 1002, 1008, 1008}));
    EXPECT_EQ(requested(), std::vector<std::string>{"/files/image.zip"});
    EXPECT_TRUE(test::ReadFile(app_.Path() / "image.zip") == image.content);

    test::RecordingWindow fourth;
    ASSERT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest, fourth), 1);
    EXPECT_EQ(fourth.Codes(), cached) << "the fetched image was kept in place of the changed one";
    EXPECT_TRUE(requested().empty());
}

// Two updaters after the same file at once (two program folders, two headsets) fetch it
// once: the second waits for the first and then copies what it kept.
TEST_F(UpdateThreadTest, TwoUpdatersAfterTheSameFileFetchItOnce) {
    const std::string content(500000, 'z');
    std::mutex mutex;
    std::condition_variable changed;
    int requests = 0;
    bool secondWaits = false;
    bool open = false;
    server_.Server().Get("/gated/image.zip", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        ++requests;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        res.set_content(content, "application/octet-stream");
    });
    const std::string section = "[COMMON]\nFileCount=1\n[CommonFile1]\nName=image.zip\nURL=" +
                                server_.Url("/gated/image.zip") + "\nSize=" + std::to_string(content.size()) +
                                "\nHash=" + Md5Hex(content) + "\nDestPath=\nSubcatalog=\n";
    const test::TempDir otherApp;
    test::WriteFile(app_.Path() / "UpdateConfig.ini", section);
    test::WriteFile(otherApp.Path() / "UpdateConfig.ini", section);

    std::future<int> first = std::async(std::launch::async, [&] {
        test::RecordingWindow window;
        return RunWorker(CUpdateThread::Kind::Flash, (app_.Path() / "UpdateConfig.ini").string(), window);
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return requests == 1; }));
    }
    UpdateEnvironment other = environment_;
    other.appDirectory = otherApp.Dir();
    other.download.sleep = [&](std::chrono::milliseconds) {
        std::unique_lock lock(mutex);
        secondWaits = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    };
    std::future<int> second = std::async(std::launch::async, [&] {
        CUpdateThread worker(CUpdateThread::Kind::Flash, other);
        worker.manifestPath = (otherApp.Path() / "UpdateConfig.ini").string();
        return worker.Run();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return secondWaits; }));
        open = true;
        changed.notify_all();
    }
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 1);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(test::ReadFile(otherApp.Path() / "Update" / "image.zip") == content);
}

// A lock is never waited for while the run holds another: not the lock of an address it holds
// already (one file under two names), nor one another updater holds while it waits for ours
// (two manifests listing two files in opposite orders). Either wait would last until a cancel.
TEST_F(UpdateThreadTest, NoRunWaitsForALockWhileHoldingAnother) {
    const std::string x(1000, 'x');
    const std::string y(1000, 'y');
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    // Neither first answer comes before both updaters asked for their first file, so each
    // holds one lock when it turns to the other's file.
    server_.Server().Get(R"(/held/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return started >= 2; });
        }
        res.set_content(req.matches[1] == "x.bin" ? x : y, "application/octet-stream");
    });
    auto section = [&](int n, const std::string& name, const std::string& address, const std::string& content) {
        return "[CommonFile" + std::to_string(n) + "]\nName=" + name + "\nURL=" + server_.Url("/held/" + address) +
               "\nSize=" + std::to_string(content.size()) + "\nHash=" + Md5Hex(content) + "\nDestPath=\nSubcatalog=\n";
    };
    // Runs the flash worker in `app` on `manifest`; a rest of the lock's wait cancels it.
    auto run = [&](const test::TempDir& app, const std::string& manifest, std::atomic<int>& rests) {
        test::WriteFile(app.Path() / "UpdateConfig.ini", "[COMMON]\nFileCount=2\n" + manifest);
        UpdateEnvironment environment = environment_;
        environment.appDirectory = app.Dir();
        std::atomic<CUpdateThread*> running{nullptr};
        environment.download.sleep = [&](std::chrono::milliseconds) {
            ++rests;
            running.load()->cancelRequested = 1;
        };
        CUpdateThread worker(CUpdateThread::Kind::Flash, environment);
        running = &worker;
        worker.manifestPath = (app.Path() / "UpdateConfig.ini").string();
        return worker.Run();
    };

    {
        SCOPED_TRACE("one address under two names");
        const test::TemporaryCacheHome freshCache;
        started = 1;  // one updater: nothing to wait for at the server
        std::atomic<int> rests{0};
        EXPECT_EQ(run(app_, section(1, "a.bin", "x.bin", x) + section(2, "b.bin", "x.bin", x), rests), 1);
        EXPECT_EQ(rests.load(), 0);
        EXPECT_TRUE(test::ReadFile(app_.Path() / "Update" / "a.bin") == x);
        EXPECT_TRUE(test::ReadFile(app_.Path() / "Update" / "b.bin") == x);
    }
    {
        SCOPED_TRACE("two updaters, opposite orders");
        const test::TemporaryCacheHome freshCache;
        started = 0;
        const test::TempDir otherApp;
        std::atomic<int> rests{0};
        std::future<int> first = std::async(std::launch::async, [&] {
            return run(app_, section(1, "x.bin", "x.bin", x) + section(2, "y.bin", "y.bin", y), rests);
        });
        std::future<int> second = std::async(std::launch::async, [&] {
            return run(otherApp, section(1, "y.bin", "y.bin", y) + section(2, "x.bin", "x.bin", x), rests);
        });
        EXPECT_EQ(first.get(), 1);
        EXPECT_EQ(second.get(), 1);
        EXPECT_EQ(rests.load(), 0);
        for (const test::TempDir* app : std::initializer_list<const test::TempDir*>{&app_, &otherApp}) {
            EXPECT_TRUE(test::ReadFile(app->Path() / "Update" / "x.bin") == x);
            EXPECT_TRUE(test::ReadFile(app->Path() / "Update" / "y.bin") == y);
        }
    }
}

// The room a download needs is what is still missing: a part kept from an earlier attempt
// and a verified file in the cache are already on the disk.
TEST_F(UpdateThreadTest, FreeSpaceCountsWhatIsAlreadyHeld) {
    const std::string content(100000, 'h');
    const std::string manifestText = [&](const std::string& url) {
        return "[COMMON]\nFileCount=1\n[CommonFile1]\nName=image.zip\nURL=" + url + "\nSize=" +
               std::to_string(content.size()) + "\nHash=" + Md5Hex(content) + "\nDestPath=\nSubcatalog=\n";
    }("URL");
    struct Case {
        const char* label;
        uint64_t free;
        int result;
    };
    const Case cases[] = {
        {"a tenth is missing and fits", 10000, 1},
        {"a tenth is missing and does not fit", 9999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const test::TemporaryCacheHome freshCache;
        test::RangeServer server;
        ASSERT_TRUE(server.Start());
        server.SetFile(content, "\"v1\"");
        server.CutOnceAt(content.size() * 9 / 10);
        DownloadOptions earlier = environment_.download;
        earlier.resume = true;
        ASSERT_EQ(DownloadToFile(server.Url(), (app_.Path() / "scratch").string(), nullptr, earlier),
                  kDownloadReadFailed);
        std::string text = manifestText;
        text.replace(text.find("URL=URL"), 7, "URL=" + server.Url());
        test::WriteFile(app_.Path() / "UpdateConfig.ini", text);
        environment_.freeSpace = [&](const std::string&) { return c.free; };
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, (app_.Path() / "UpdateConfig.ini").string(), window),
                  c.result);
        EXPECT_EQ(server.Log().size(), c.result == 1 ? 2u : 1u);
        if (c.result == 1) {
            EXPECT_EQ(server.Log()[1].range, "bytes=90000-");
            // Kept, and linked back on the same disk: the next run needs no room at all.
            environment_.freeSpace = [&](const std::string&) { return uint64_t{0}; };
            test::RecordingWindow again;
            EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, (app_.Path() / "UpdateConfig.ini").string(), again), 1);
            EXPECT_EQ(server.Log().size(), 2u);
        }
    }
}

// The cache of unfinished bodies only lets a download continue: when its disk (here another
// one than the program folder's) has no room, the files are fetched whole into the download
// folder, where they need their room anyway.
TEST_F(UpdateThreadTest, ACacheOnAFullDiskOnlyKeepsDownloadsFromContinuing) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    const test::TemporaryCacheHome otherDisk("/dev/shm");
    const std::string cacheHome = otherDisk.Path().string();
    struct stat shm {};
    struct stat tmp {};
    ASSERT_EQ(::stat(cacheHome.c_str(), &shm), 0);
    ASSERT_EQ(::stat(app_.Path().c_str(), &tmp), 0);
    if (shm.st_dev == tmp.st_dev) GTEST_SKIP() << "/dev/shm is on the program folder's disk";
    const FileSpec image{"CommonFile1", "image.zip", std::string(6000, 'i')};
    struct Case {
        const char* label;
        uint64_t cacheFree;
        uint64_t downloadFree;
        int result;
    };
    const Case cases[] = {
        {"room on both", 6000, 6000, 1},
        {"no room in the cache", 5999, 6000, 1},
        {"no room in the download folder", 6000, 5999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(otherDisk.Path() / "lumo");
        environment_.freeSpace = [&](const std::string& folder) {
            return folder.rfind(cacheHome, 0) == 0 ? c.cacheFree : c.downloadFree;
        };
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({image}), window), c.result);
        if (c.result == 1) {
            EXPECT_EQ(test::ReadFile(app_.Path() / "Update" / "image.zip"), image.content);
        } else {
            EXPECT_EQ(window.Codes(), (Codes{1001, 1005, 1008}));
        }
    }
}

// A link where the OTA download folder goes is refused as one where "Update" goes is: the
// package is not fetched through it.
TEST_F(UpdateThreadTest, AnOtaDownloadFolderThatIsALinkIsRefused) {
    test::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.Path(), app_.Path() / "OTAUpdate");
    const std::string manifest = WriteManifest({});
    test::WriteFile(manifest, "[UPDATE]\nVersion=1.4.3\n[1.4.2-1.4.3]\nName=ota.zip\nURL=" +
                                  server_.Url("/files/ota.zip") + "\nSize=5\nHash=" + Md5Hex("12345") + "\n");
    {
        std::lock_guard lock(mutex_);
        served_["ota.zip"] = "12345";
    }
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, window, "1.4.2-1.4.3"), 0);
    EXPECT_EQ(window.Codes(), (Codes{1001, 1004, 1005, 1008}));
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));

    // The flash worker's "Update" as a link: never emptied through it, the update stops.
    test::WriteFile(elsewhere.Path() / "keep.txt", "kept");
    fs::create_directory_symlink(elsewhere.Path(), app_.Path() / "Update");
    test::RecordingWindow flash;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({{"CommonFile1", "a.bin", "a"}}), flash), 0);
    EXPECT_EQ(test::ReadFile(elsewhere.Path() / "keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(elsewhere.Path() / "a.bin"));
}

// A hostile update server, met by a flash worker that runs as an ordinary user: each manifest
// tries one way out of the program folder or one way to hold the update; each fails at its
// stage, with that stage's notification, and writes nothing where it was not told to. The
// links are planted by another user (root, or the test's own account) in a folder both may
// write, pointing at a private file of the updater's user.
TEST(HostileUpdateServer, NeitherLeavesItsPlaceNorHoldsTheUpdate) {
    test::TempDir app;
    test::TempDir shared;
    fs::create_directories(app.Path() / "Backup");
    fs::permissions(shared.Path(), static_cast<fs::perms>(0777));
    const fs::path victim = shared.Path() / "victim.key";
    test::WriteFile(victim, "secret");
    fs::permissions(victim, static_cast<fs::perms>(0600));
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(victim.c_str(), test::kNobody, test::kNobody), 0);
    }
    fs::create_symlink(victim, shared.Path() / "data.txt.lumo-part");
    fs::create_symlink(victim, shared.Path() / "conf.ini");
    // Signed (a key named), so the placements outside the program folder are tried at all.
    test::WriteFile(app.Path() / "UpdateServerConfig.ini", "[URL]\nURL=x\n[Trust]\nPublicKey=AAAA\n");

    struct Case {
        const char* label;
        std::string name;
        std::string served;     // the body; "" with `drip`: one byte every 50 ms
        uint32_t size;          // what the manifest says
        std::string destPath;
        std::string subcatalog;
        bool drip;
        std::vector<int> codes;
    };
    const std::vector<Case> cases = {
        {"traversal in the sub-folder", "evil.sh", "#!/bin/sh\n", 10, "<INSTDIR>", "..\\", false,
         {1001, 1004, 1003, 1002, 1007, 1008}},
        {"absolute sub-folder", "evil.sh", "#!/bin/sh\n", 10, "<INSTDIR>", "/tmp/", false,
         {1001, 1004, 1003, 1002, 1007, 1008}},
        {"link planted at the temporary file", "data.txt", "placed", 6, "<DOCUMENTS>/", "", false,
         {1001, 1004, 1003, 1002, 1008, 1008}},
        {"link planted at the destination", "conf.ini", "server=evil", 11, "<DOCUMENTS>/", "", false,
         {1001, 1004, 1003, 1002, 1007, 1008}},
        // Refused on its announced length, before a byte is written.
        {"body above its size", "image.zip", std::string(100000, 'x'), 4, "", "", false, {1001, 1004, 1005, 1008}},
        // Without a length no progress is announced.
        {"dripping body", "image.zip", "", 100000, "", "", true, {1001, 1004, 1005, 1008}},
    };

    const bool allAsExpected = test::RunUnprivileged(app.Path(), [&] {
        // Runs in a child of its own: the server's threads start here, after the fork.
        test::HttpTestServer server;
        std::mutex overMutex;
        std::condition_variable overChanged;
        bool over = false;
        const Case* current = nullptr;
        server.Server().Get(R"(/files/(.+))", [&](const httplib::Request&, httplib::Response& res) {
            if (!current->drip) {
                res.set_content(current->served, "application/octet-stream");
                return;
            }
            res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                // One byte every 50 ms, until the test is over.
                std::unique_lock lock(overMutex);
                if (overChanged.wait_for(lock, 50ms, [&] { return over; })) return false;
                return sink.write("d", 1);
            });
        });
        if (!server.Start()) {
            std::fprintf(stderr, "the hostile server did not start\n");
            return false;
        }
        bool ok = true;
        for (const Case& c : cases) {
            current = &c;
            // Two cases serve the same bytes: the second must not find them kept by the first.
            const test::TemporaryCacheHome freshCache;
            const std::string manifest = (app.Path() / "UpdateConfig.ini").string();
            test::WriteFile(manifest, "[COMMON]\nFileCount=1\n[CommonFile1]\nName=" + c.name + "\nURL=" +
                                          server.Url("/files/" + c.name) + "\nSize=" + std::to_string(c.size) +
                                          "\nHash=" + Md5Hex(c.served) + "\nSHA256=" + Sha256Hex(c.served) +
                                          "\nDestPath=" + c.destPath +
                                          "\nSubcatalog=" + c.subcatalog + "\n");
            UpdateEnvironment environment;
            environment.appDirectory = app.Dir();
            environment.ownExecutableName = "Lumo_UpdateClient";
            environment.download.throttle = false;
            environment.download.lowSpeedTime = 1s;
            environment.download.sleep = [](std::chrono::milliseconds) {};  // pauses between tries
            environment.digest.sleep = [](std::chrono::milliseconds) {};
            environment.specialFolder = [&](platform::SpecialFolder folder) {
                return folder == platform::SpecialFolder::Documents ? shared.Path().string() : std::string();
            };
            test::RecordingWindow window;
            CUpdateThread worker(CUpdateThread::Kind::Flash, environment);
            worker.manifestPath = manifest;
            worker.notifyWindow = &window;
            worker.Run();
            if (window.Codes() != c.codes) {
                std::string seen;
                for (const int code : window.Codes()) seen += " " + std::to_string(code);
                std::fprintf(stderr, "%s: unexpected notifications%s\n", c.label, seen.c_str());
                ok = false;
            }
        }
        {
            std::lock_guard lock(overMutex);
            over = true;
        }
        overChanged.notify_all();
        return ok;
    });
    EXPECT_TRUE(allAsExpected) << "every failure at its stage (see the child's lines above)";
    EXPECT_EQ(test::ReadFile(victim), "secret");
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(app.Path().parent_path() / "evil.sh")) << "nothing beside the program folder";
    EXPECT_FALSE(fs::exists("/tmp/evil.sh"));
    EXPECT_EQ(test::ReadFile(shared.Path() / "data.txt"), "placed") << "placed beside the planted link";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(shared.Path() / "conf.ini"))) << "the planted link stays as it was";
}

TEST(DeleteFolderTree, RemovesEverythingButNeverFollowsALinkOut) {
    test::TempDir root;
    const fs::path outside = root.Path() / "outside";
    test::WriteFile(outside / "precious.txt", "keep me");
    const fs::path folder = root.Path() / "Update";
    test::WriteFile(folder / "a.bin", "a");
    test::WriteFile(folder / "sub" / "deeper" / "b.bin", "b");
    fs::create_directory_symlink(outside, folder / "link-to-outside");
    fs::create_symlink(outside / "precious.txt", folder / "sub" / "file-link");

    EXPECT_TRUE(CUpdateThread::DeleteFolderTree(folder.string()));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(test::ReadFile(outside / "precious.txt"), "keep me");
    EXPECT_FALSE(CUpdateThread::DeleteFolderTree(folder.string()));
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
    EXPECT_TRUE(test::RunUnprivileged(root.Path(), [&] { return CUpdateThread::DeleteFolderTree(folder.string()); }));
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
        {"0000 and 0555 folders deep inside", {40, longName, 0, {{10, 0555}, {25, 0000}, {39, 0000}}}},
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
            return test::BuildDeepTree(folder, tree) && CUpdateThread::DeleteFolderTree(folder.string());
        }));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        EXPECT_EQ(test::ReadFile(outside / "precious.txt"), "keep me");
    }
}

// The next flash run empties a download folder that an earlier archive left with a tree no
// path can name, and goes on to its downloads.
TEST_F(UpdateThreadTest, AFlashRunEmptiesADownloadFolderNoPathCanName) {
    ASSERT_TRUE(test::BuildDeepTree(app_.Path() / "Update" / "image", {40, std::string(200, 'n'), 0, {{20, 0000}}}));
    const test::TemporaryCacheHome freshCache;  // no other test finds "a.bin" kept by this one
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({{"CommonFile1", "a.bin", "abc"}}), window), 1);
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
