// The update worker with what it keeps between runs: parts of unfinished downloads, the cache
// of verified files, and the locks two updaters share them by.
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
#include "tests/updater_engine/range_server.h"
#include "tests/updater_engine/update_thread_fixture.h"
#include "updater_engine/part_store.h"
#include "updater_engine/update_thread.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
        test::WriteFile(manifest, "[COMMON]\nFileCount=1\n[CommonFile1]\nName=image.zip\nURL=" +
                                      server.Url() + "\nSize=" + std::to_string(content.size()) +
                                      "\nHash=" + Md5Hex(content) + "\nDestPath=\nSubcatalog=\n");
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
    test::WriteFile(manifest, "[COMMON]\nFileCount=1\n[CommonFile1]\nName=image.zip\nURL=" +
                                  server.Url() + "\nSize=" + std::to_string(content.size()) +
                                  "\nHash=" + Md5Hex(content) + "\nDestPath=\nSubcatalog=\n");
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, manifest.string(), window), 1);
    EXPECT_TRUE(test::ReadFile(app_.Path() / "Update" / "image.zip") == content);
    const auto log = server.Log();
    ASSERT_EQ(log.size(), 2u) << "cut, then tried again";
    EXPECT_EQ(log[1].range, "") << "no shared part to continue";
    EXPECT_FALSE(fs::exists(partial));
}

// The files a run verified are kept: the next run (the next headset) copies them from the
// cache, asks the server nothing and reads no digest. A kept file that changed, even keeping
// its size, is not used: it is fetched again and kept anew.
TEST_F(UpdateThreadTest, ASecondRunTakesVerifiedFilesFromTheCacheWithoutARequest) {
    const test::TemporaryCacheHome
        freshCache;  // the first run must not find "nvFlash" kept by another test
    const FileSpec image{"CommonFile1", "image.zip", std::string(3 * kDigestBlockSize, 'i'), "",
                         "<INSTDIR>"};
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
        if (item.path().extension() != ".stamp" &&
            fs::file_size(item.path()) == image.content.size()) {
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
    const struct timespec times[2] = {before.st_atim,
                                      {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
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
                                server_.Url("/gated/image.zip") +
                                "\nSize=" + std::to_string(content.size()) +
                                "\nHash=" + Md5Hex(content) + "\nDestPath=\nSubcatalog=\n";
    const test::TempDir otherApp;
    test::WriteFile(app_.Path() / "UpdateConfig.ini", section);
    test::WriteFile(otherApp.Path() / "UpdateConfig.ini", section);

    std::future<int> first = std::async(std::launch::async, [&] {
        test::RecordingWindow window;
        return RunWorker(CUpdateThread::Kind::Flash, (app_.Path() / "UpdateConfig.ini").string(),
                         window);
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
    auto section = [&](int n, const std::string& name, const std::string& address,
                       const std::string& content) {
        return "[CommonFile" + std::to_string(n) + "]\nName=" + name +
               "\nURL=" + server_.Url("/held/" + address) +
               "\nSize=" + std::to_string(content.size()) + "\nHash=" + Md5Hex(content) +
               "\nDestPath=\nSubcatalog=\n";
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
        EXPECT_EQ(
            run(app_, section(1, "a.bin", "x.bin", x) + section(2, "b.bin", "x.bin", x), rests), 1);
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
            return run(app_, section(1, "x.bin", "x.bin", x) + section(2, "y.bin", "y.bin", y),
                       rests);
        });
        std::future<int> second = std::async(std::launch::async, [&] {
            return run(otherApp, section(1, "y.bin", "y.bin", y) + section(2, "x.bin", "x.bin", x),
                       rests);
        });
        EXPECT_EQ(first.get(), 1);
        EXPECT_EQ(second.get(), 1);
        EXPECT_EQ(rests.load(), 0);
        for (const test::TempDir* app :
             std::initializer_list<const test::TempDir*>{&app_, &otherApp}) {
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
        return "[COMMON]\nFileCount=1\n[CommonFile1]\nName=image.zip\nURL=" + url +
               "\nSize=" + std::to_string(content.size()) + "\nHash=" + Md5Hex(content) +
               "\nDestPath=\nSubcatalog=\n";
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
        ASSERT_EQ(
            DownloadToFile(server.Url(), (app_.Path() / "scratch").string(), nullptr, earlier),
            kDownloadReadFailed);
        std::string text = manifestText;
        text.replace(text.find("URL=URL"), 7, "URL=" + server.Url());
        test::WriteFile(app_.Path() / "UpdateConfig.ini", text);
        environment_.freeSpace = [&](const std::string&) { return c.free; };
        test::RecordingWindow window;
        EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, (app_.Path() / "UpdateConfig.ini").string(),
                            window),
                  c.result);
        EXPECT_EQ(server.Log().size(), c.result == 1 ? 2u : 1u);
        if (c.result == 1) {
            EXPECT_EQ(server.Log()[1].range, "bytes=90000-");
            // Kept, and linked back on the same disk: the next run needs no room at all.
            environment_.freeSpace = [&](const std::string&) { return uint64_t{0}; };
            test::RecordingWindow again;
            EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash,
                                (app_.Path() / "UpdateConfig.ini").string(), again),
                      1);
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

}  // namespace
}  // namespace lumo::updater
