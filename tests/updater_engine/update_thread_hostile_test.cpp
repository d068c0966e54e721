// The update worker against a hostile update server and links planted by another user.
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
#include "tests/support/unprivileged.h"
#include "tests/updater_engine/update_thread_fixture.h"
#include "updater_engine/update_thread.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A link where the OTA download folder goes is refused as one where "Update" goes is: the
// package is not fetched through it.
TEST_F(UpdateThreadTest, AnOtaDownloadFolderThatIsALinkIsRefused) {
    test::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.Path(), app_.Path() / "OTAUpdate");
    // What looks like a copy's leftover in the link's folder is not ours to sweep.
    const fs::path notOurs = elsewhere.Path() / "report.docx.lumo-part-AB12cd";
    test::WriteFile(notOurs, "somebody's copy under way");
    const std::string manifest = WriteOtaManifest("ota.zip", "12345");
    test::RecordingWindow window;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Ota, manifest, window, "1.4.2-1.4.3"), 0);
    EXPECT_EQ(window.Codes(), (Codes{1001, 1004, 1005, 1008}));
    EXPECT_EQ(test::ReadFile(notOurs), "somebody's copy under way");
    fs::remove(notOurs);
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));

    // The flash worker's "Update" as a link: never emptied through it, the update stops.
    test::WriteFile(elsewhere.Path() / "keep.txt", "kept");
    fs::create_directory_symlink(elsewhere.Path(), app_.Path() / "Update");
    test::RecordingWindow flash;
    EXPECT_EQ(RunWorker(CUpdateThread::Kind::Flash, WriteManifest({{"CommonFile1", "a.bin", "a"}}),
                        flash),
              0);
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
    test::WriteFile(app.Path() / "UpdateServerConfig.ini",
                    "[URL]\nURL=x\n[Trust]\nPublicKey=AAAA\n");

    struct Case {
        const char* label;
        std::string name;
        std::string served;  // the body; "" with `drip`: one byte every 50 ms
        uint32_t size;       // what the manifest says
        std::string destPath;
        std::string subcatalog;
        bool drip;
        std::vector<int> codes;
    };
    const std::vector<Case> cases = {
        {"traversal in the sub-folder",
         "evil.sh",
         "#!/bin/sh\n",
         10,
         "<INSTDIR>",
         "..\\",
         false,
         {1001, 1004, 1003, 1002, 1007, 1008}},
        {"absolute sub-folder",
         "evil.sh",
         "#!/bin/sh\n",
         10,
         "<INSTDIR>",
         "/tmp/",
         false,
         {1001, 1004, 1003, 1002, 1007, 1008}},
        {"link planted at the temporary file",
         "data.txt",
         "placed",
         6,
         "<DOCUMENTS>/",
         "",
         false,
         {1001, 1004, 1003, 1002, 1008, 1008}},
        {"link planted at the destination",
         "conf.ini",
         "server=evil",
         11,
         "<DOCUMENTS>/",
         "",
         false,
         {1001, 1004, 1003, 1002, 1007, 1008}},
        // Refused on its announced length, before a byte is written.
        {"body above its size",
         "image.zip",
         std::string(100000, 'x'),
         4,
         "",
         "",
         false,
         {1001, 1004, 1005, 1008}},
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
            res.set_chunked_content_provider(
                "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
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
            test::WriteFile(
                manifest, "[COMMON]\nFileCount=1\n[CommonFile1]\nName=" + c.name + "\nURL=" +
                              server.Url("/files/" + c.name) + "\nSize=" + std::to_string(c.size) +
                              "\nHash=" + Md5Hex(c.served) + "\nSHA256=" + Sha256Hex(c.served) +
                              "\nDestPath=" + c.destPath + "\nSubcatalog=" + c.subcatalog + "\n");
            UpdateEnvironment environment;
            environment.appDirectory = app.Dir();
            environment.ownExecutableName = "Lumo_UpdateClient";
            environment.download.throttle = false;
            environment.download.lowSpeedTime = 1s;
            environment.download.sleep = [](std::chrono::milliseconds) {};  // pauses between tries
            environment.digest.sleep = [](std::chrono::milliseconds) {};
            environment.specialFolder = [&](platform::SpecialFolder folder) {
                return folder == platform::SpecialFolder::Documents ? shared.Path().string()
                                                                    : std::string();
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
    EXPECT_FALSE(fs::exists(app.Path().parent_path() / "evil.sh"))
        << "nothing beside the program folder";
    EXPECT_FALSE(fs::exists("/tmp/evil.sh"));
    EXPECT_EQ(test::ReadFile(shared.Path() / "data.txt"), "placed")
        << "placed beside the planted link";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(shared.Path() / "conf.ini")))
        << "the planted link stays as it was";
}

}  // namespace
}  // namespace lumo::updater
