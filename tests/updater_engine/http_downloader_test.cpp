/*
 * Runs DownloadToFile against real HTTP and HTTPS servers on the local machine and checks its
 * result code, the file it leaves and the notifications it sends. The fixture supplies a server, a
 * temporary folder and options whose clock and sleep are replaced, so rules about time can be
 * tested on numbers instead of real waiting. Handlers run on server threads while a download is in
 * progress, so where the two sides overlap they meet through a Gate, a mutex or an atomic. The
 * stop flag is global to the process, which is why each test starts by clearing it.
 */
#include "updater_engine/http_downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/updater_engine/recording_window.h"

namespace lumo::updater {
namespace {

using namespace std::chrono_literals;
using Event = test::RecordingWindow::Event;

// Something the server's handler waits for, released by the test (or after a time-out).
class Gate {
  public:
    // The flag is never reset, so a gate opens once for good: a WaitOpen that comes later returns
    // at once, and opening twice does no harm.
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed_.notify_all();
    }
    // Returns the flag itself: true once the gate is open, false if the time-out passed first. The
    // predicate covers spurious wake-ups and an Open that happened before the wait began.
    bool WaitOpen(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class DownloaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The flag outlives a single download, so a stop left over from another test would end
        // this one's transfers early with a success code.
        downloadStopRequested = 0;
        ASSERT_TRUE(server_.Start());
        // A clock that stands still within the first quarter second: only the length rule
        // makes notifications.
        options_.tickMs = [] { return uint64_t{100}; };
        // The throttle's rests take no real time here. Tests that care about the rests put in
        // their own function.
        options_.sleep = [](std::chrono::milliseconds) {};
    }
    // The gates open before the server stops, so that a handler still blocked in WaitOpen returns
    // at once instead of sitting out its time-out.
    void TearDown() override {
        downloadStopRequested = 0;
        firstBytes_.Open();
        release_.Open();
        server_.Stop();
    }

    std::string Local(const char* name = "file.bin") const { return (dir_.Path() / name).string(); }
    // Hands over options_ as it is at the moment of the call, so a test adjusts it first. Unless a
    // test names another path, downloads in one test share the same target file.
    int Download(const std::string& path, UpdateNotifyWindow* window) {
        return DownloadToFile(server_.Url(path), Local(), window, options_);
    }

    test::HttpTestServer server_;
    test::TempDir dir_;
    DownloadOptions options_;
    Gate firstBytes_;
    Gate release_;
};

TEST_F(DownloaderTest, ProgressFollowsTheAnnouncedLength) {
    const std::string body(100000, 'x');
    server_.Server().Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server_.Server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "application/octet-stream");
    });
    // A chunked response carries no Content-Length, so the downloader cannot know the total in
    // advance.
    server_.Server().Get("/unsized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](size_t, httplib::DataSink& sink) {
                                             sink.write(body.data(), body.size());
                                             sink.done();
                                             return true;
                                         });
    });
    server_.Server().Get("/unsized-empty", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t, httplib::DataSink& sink) {
                                             sink.done();
                                             return true;
                                         });
    });
    struct Case {
        const char* path;
        size_t length;
        // The pairs are compared, in order, with the two numbers a and b of each recorded event.
        std::vector<std::pair<uint32_t, uint32_t>> notifications;
    };
    // With the clock standing still, a notification needs the received count to match the length.
    // An unsized body shows its length as 0: the empty one matches with {0, 0}, while 100000
    // received bytes never do and stay silent.
    const Case cases[] = {
        // Reaching the length notifies on that read and once more on the final empty read.
        {"/exact", body.size(), {{100000, 100000}, {100000, 100000}}},
        {"/empty", 0, {{0, 0}}},
        {"/unsized", body.size(), {}},
        {"/unsized-empty", 0, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        test::RecordingWindow window;
        ASSERT_EQ(Download(c.path, &window), kDownloadOk);
        EXPECT_EQ(test::ReadFile(Local()).size(), c.length);
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        for (const Event& e : window.Events()) {
            EXPECT_EQ(e.code, UpdateNotify::Progress);
            seen.emplace_back(e.a, e.b);
        }
        EXPECT_EQ(seen, c.notifications);
    }
    // The last case was empty and wrote to the path that had held 100000 bytes before, so this
    // shows that a download replaces earlier content.
    EXPECT_EQ(test::ReadFile(Local()), "");
    ASSERT_EQ(Download("/exact", nullptr), kDownloadOk) << "no window: downloaded all the same";
    EXPECT_EQ(test::ReadFile(Local()), body);
}

TEST_F(DownloaderTest, NotifiesAboutEveryQuarterSecondOnAMovingClock) {
    const std::string body(10 * 32768, 'y');
    server_.Server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    uint64_t now = 1000;
    // Without rests the clock moves only when the downloader reads it, which keeps the gaps below
    // predictable.
    options_.throttle = false;
    options_.tickMs = [&] { return now += 100; };  // every read takes 100 ms
    // When each notification came, on that clock.
    struct TimedWindow : UpdateNotifyWindow {
        explicit TimedWindow(const uint64_t& clock) : clock_(clock) {}
        void OnUpdateNotify(UpdateNotify, const UpdateNotifyPayload& payload) override {
            times.push_back(clock_);
            received.push_back(payload.progress->received);
        }
        void ShowUpdateMessage(const std::string&, const std::string&) override {}
        const uint64_t& clock_;
        std::vector<uint64_t> times;
        std::vector<uint32_t> received;
    } window(now);
    ASSERT_EQ(Download("/file", &window), kDownloadOk);
    // Four are needed for the gap check to mean anything: with the last two set aside, two interim
    // ones remain and the loop compares one pair. It also keeps the subtraction below from
    // wrapping around.
    ASSERT_GE(window.times.size(), 4u);
    // Equal neighbours are allowed, since the final read brings no new bytes and repeats the full
    // count.
    for (size_t i = 1; i < window.received.size(); ++i)
        EXPECT_GE(window.received[i], window.received[i - 1]);
    // The interim notifications come just over a quarter of a second apart: the first read
    // after 250 ms have passed. The last two (the length reached, the final read) come as due.
    const size_t interim = window.times.size() - 2;
    for (size_t i = 1; i < interim; ++i) {
        // Times on this clock are multiples of 100, so the only gap that fits between 250 and 350
        // is 300: after 200 ms it is too early, and the next read is due.
        const uint64_t gap = window.times[i] - window.times[i - 1];
        EXPECT_GT(gap, 250u) << i;
        EXPECT_LE(gap, 350u) << i;
    }
    EXPECT_EQ(window.received.back(), body.size());
}

TEST_F(DownloaderTest, ADownloadWithoutALengthNeverNotifiesOnAMovingClock) {
    // 327680 bytes are exactly 80 pieces of 4096, so the last write in the handler ends at the end
    // of the body.
    const std::string body(10 * 32768, 'u');
    server_.Server().Get("/unsized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](size_t, httplib::DataSink& sink) {
                                             for (size_t at = 0; at < body.size(); at += 4096)
                                                 sink.write(body.data() + at, 4096);
                                             sink.done();
                                             return true;
                                         });
    });
    uint64_t now = 1000;
    options_.tickMs = [&] { return now += 300; };  // every read would be due
    test::RecordingWindow window;
    ASSERT_EQ(Download("/unsized", &window), kDownloadOk);
    EXPECT_EQ(test::ReadFile(Local()), body);
    // A step of 300 ms is beyond the quarter second each time, so time alone would allow
    // notifications. Their absence comes from the missing length.
    EXPECT_TRUE(window.Events().empty());
}

TEST_F(DownloaderTest, SendsItsAgentAndFollowsRedirects) {
    std::string agent;
    std::string accept;
    server_.Server().Get(
        "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    // The headers are captured only at the redirect's target, so the checks below show that they
    // are sent again on the second request.
    server_.Server().Get("/new", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        accept = req.get_header_value("Accept");
        res.set_content("moved", "text/plain");
    });
    ASSERT_EQ(Download("/old", nullptr), kDownloadOk);
    EXPECT_EQ(test::ReadFile(Local()), "moved");
    // rfind with position 0 is a starts-with test. The size check then asks for something after
    // the five letters of the prefix.
    EXPECT_EQ(agent.rfind("Agent", 0), 0u);
    EXPECT_GT(agent.size(), 5u);
    EXPECT_EQ(accept, "*/*");
}

// How many of this process's descriptors are open on files inside `folder`.
int DescriptorsOpenIn(const std::filesystem::path& folder) {
    int count = 0;
    std::error_code ec;
    // Each entry in /proc/self/fd is a link to what the descriptor has open. The error code keeps
    // a descriptor that closes during the walk from throwing; it is simply skipped. Sockets link
    // to names that are not paths in the folder and so do not count.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
        // The added slash keeps a neighbouring folder whose name merely begins the same way from
        // matching.
        if (!ec && target.string().rfind(folder.string() + "/", 0) == 0) ++count;
    }
    return count;
}

TEST_F(DownloaderTest, RedirectedDownloadsOpenTheirFileOnceAndCloseIt) {
    server_.Server().Get("/hop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/second-hop", 302);
    });
    server_.Server().Get("/second-hop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/final", 301);
    });
    server_.Server().Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("the real file", "application/octet-stream");
    });
    const int before = DescriptorsOpenIn(dir_.Path());
    // Fifty rounds turn a leak of one descriptor per download into a clear difference. Even rounds
    // pass through two redirects and odd ones through one, so an extra open per hop would show as
    // well.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Download(i % 2 == 0 ? "/hop" : "/second-hop", nullptr), kDownloadOk);
    }
    EXPECT_EQ(DescriptorsOpenIn(dir_.Path()), before) << "every download closes what it opened";
    EXPECT_EQ(test::ReadFile(Local()), "the real file");
}

TEST_F(DownloaderTest, ARedirectThatEndsInAFailureLeavesNoFile) {
    server_.Server().Get("/hop-to-missing", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/missing", 302);
    });
    server_.Server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<html>not found</html>", "text/html");
    });
    // This address redirects to itself, so the download can end only because the downloader limits
    // how many redirects it follows. That counts as a failure to open.
    server_.Server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/loop", 302);
    });
    for (const char* path : {"/hop-to-missing", "/loop"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Download(path, nullptr), kDownloadOpenFailed);
        EXPECT_FALSE(std::filesystem::exists(Local())) << "nothing is left where the file would be";
        // Existence alone would miss a file that was deleted while still open. Linux keeps showing
        // the old path for such a descriptor, so it would be counted here.
        EXPECT_EQ(DescriptorsOpenIn(dir_.Path()), 0);
    }
}

TEST_F(DownloaderTest, FailuresGiveTheirResultCodes) {
    server_.Server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<html>not found</html>", "text/html");
    });
    server_.Server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // Announces 1000 bytes but delivers 10: the first call, at offset 0, writes them, and the
        // second, at offset 10, breaks the connection. The shortfall makes the result a read
        // failure.
        res.set_content_provider(1000, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // hang up mid-body
                                     sink.write("0123456789", 10);
                                     return true;
                                 });
    });
    server_.Server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("fine", "text/plain");
    });

    // Comes before the cut transfer on purpose: both use the same path, and the cut one leaves a
    // file behind that would spoil the check for absence.
    EXPECT_EQ(Download("/missing", nullptr), kDownloadOpenFailed);
    EXPECT_FALSE(std::filesystem::exists(Local())) << "an error page is not stored";

    EXPECT_EQ(Download("/cut", nullptr), kDownloadReadFailed);
    EXPECT_EQ(test::ReadFile(Local()), "0123456789") << "what arrived stays";

    const std::string noFolder = (dir_.Path() / "missing-folder" / "file.bin").string();
    // The server would answer this request normally, so the code can only stem from the local file
    // that cannot be created.
    EXPECT_EQ(DownloadToFile(server_.Url("/ok"), noFolder, nullptr, options_), kDownloadFileFailed);

    // The port is noted while the server still runs. After Stop nothing is listening there and the
    // connection itself fails. TearDown calls Stop again, so this relies on a second call being
    // harmless.
    const int port = server_.Port();
    server_.Stop();
    // A name not used so far, because file.bin still holds the ten bytes of the cut transfer.
    EXPECT_EQ(DownloadToFile("http://127.0.0.1:" + std::to_string(port) + "/ok", Local("x"),
                             nullptr, options_),
              kDownloadOpenFailed);
    EXPECT_FALSE(std::filesystem::exists(Local("x")));
    // A scheme other than http or https and a string that is no address give the same code as an
    // unreachable server.
    EXPECT_EQ(DownloadToFile("ftp://127.0.0.1/file", Local("x"), nullptr, options_),
              kDownloadOpenFailed);
    EXPECT_EQ(DownloadToFile("not a url", Local("x"), nullptr, options_), kDownloadOpenFailed);
}

TEST_F(DownloaderTest, StopSetBeforehandLeavesAnEmptyFileAndSucceeds) {
    server_.Server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("content", "text/plain");
    });
    downloadStopRequested = 1;
    test::RecordingWindow window;
    // The result is the same as for a finished download, so a caller has to look at the stop flag
    // too before it uses the file. Here the file exists but holds nothing.
    EXPECT_EQ(Download("/file", &window), kDownloadOk);
    EXPECT_TRUE(std::filesystem::exists(Local()));
    EXPECT_EQ(test::ReadFile(Local()), "");
    EXPECT_TRUE(window.Events().empty());
}

// A body that sends its first bytes and then nothing until the gate opens.
void ServeStallingBody(test::HttpTestServer& server, Gate& firstBytesSent, Gate& release) {
    server.Server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // Announcing a million bytes makes the client go on waiting after the first ten. The
        // handler keeps references to both gates, so they must live until the server has stopped;
        // the fixture sees to that.
        res.set_content_provider(1000000, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write("0123456789", 10);
                                         firstBytesSent.Open();
                                         return true;
                                     }
                                     // Called again at offset 10, the provider blocks here.
                                     // Returning false afterwards breaks off the response, whether
                                     // the gate opened or the time ran out.
                                     release.WaitOpen(10s);
                                     return false;
                                 });
    });
}

TEST_F(DownloaderTest, StopEndsAWaitingTransferWithinAboutASecond) {
    ServeStallingBody(server_, firstBytes_, release_);
    // The transfer blocks its thread, so it runs on another one while the test thread raises the
    // stop.
    auto result = std::async(std::launch::async, [&] { return Download("/slow", nullptr); });
    // Without this wait the stop could arrive before the transfer began and test the case of a
    // flag set beforehand instead.
    ASSERT_TRUE(firstBytes_.WaitOpen(10s));
    const auto stopAt = std::chrono::steady_clock::now();
    downloadStopRequested = 1;
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
    EXPECT_EQ(result.get(), kDownloadOk) << "a stopped download counts as complete";
    // Whatever had arrived before the stop stays; nothing after it is written.
    EXPECT_LE(test::ReadFile(Local()).size(), 10u);
}

TEST_F(DownloaderTest, AStalledBodyTimesOut) {
    ServeStallingBody(server_, firstBytes_, release_);
    options_.stallTimeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Download("/slow", nullptr), kDownloadReadFailed);
    // The server stays silent for up to ten seconds before it hangs up, so an end within four can
    // only come from the client's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(DownloaderTest, ThrottleRestsAsLongAsItRead) {
    const std::string body(8 * 32768, 'z');
    server_.Server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    uint64_t now = 1000;
    std::vector<int64_t> rests;
    options_.tickMs = [&] { return now += 30; };
    // Moves the clock on by the length of the rest, as a real sleep would, so the downloader sees
    // the rested time when it next asks.
    options_.sleep = [&](std::chrono::milliseconds ms) {
        rests.push_back(ms.count());
        now += static_cast<uint64_t>(ms.count());
    };
    ASSERT_EQ(Download("/file", nullptr), kDownloadOk);
    ASSERT_FALSE(rests.empty());
    // One step of this clock is 30 ms, so a rest must stand for more than a single step: short
    // reads are gathered before the downloader pauses.
    for (int64_t rest : rests) EXPECT_GT(rest, 50);

    // The same file is fetched again with the throttle off, to show that the rests came from that
    // option and not from the clock.
    rests.clear();
    options_.throttle = false;
    ASSERT_EQ(Download("/file", nullptr), kDownloadOk);
    EXPECT_TRUE(rests.empty());
}

TEST_F(DownloaderTest, ACancelEndsALongRestWithinASecond) {
    const std::string body(4 * 32768, 'z');
    server_.Server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    uint64_t now = 1000;
    int64_t restedSinceCancel = 0;  // from the rest during which the user cancels
    bool cancelled = false;
    options_.tickMs = [&] { return now += 5000; };  // every read seems to take five seconds
    options_.sleep = [&](std::chrono::milliseconds ms) {
        if (!cancelled) {
            cancelled = true;  // the user cancels during the first rest
            downloadStopRequested = 1;
        }
        // Counts the call in which the cancel happens as well as those after it. With about five
        // seconds of reading to make up for, the total stays within 1000 ms only if the rest is
        // taken in slices and the flag is checked between them.
        restedSinceCancel += ms.count();
        now += static_cast<uint64_t>(ms.count());
    };
    EXPECT_EQ(Download("/file", nullptr), kDownloadOk) << "a cancelled download counts as complete";
    // Had no rest been taken, the sum would be 0 and the limit below would pass without testing
    // anything.
    EXPECT_TRUE(cancelled);
    EXPECT_LE(restedSinceCancel, 1000);
}

// Addresses as manifests write them: blanks and non-ASCII names reach the server escaped,
// escapes already there are kept.
TEST_F(DownloaderTest, AddressesAreEscapedAsManifestsWriteThem) {
    std::vector<std::string> seen;
    // The handler appends on a server thread while the test thread reads the list.
    std::mutex seenMutex;
    server_.Server().Get(R"(/files/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(seenMutex);
            // The target is the text as it stood in the request line, still escaped, whereas path
            // has already been decoded by the server library.
            seen.push_back(req.target);
        }
        res.set_content("content of " + req.path, "application/octet-stream");
    });
    // Each UTF-8 byte becomes one escape, so the two Chinese characters turn into six. An existing
    // %20 must not have its percent sign escaped again, which would give %2520.
    const std::pair<const char*, const char*> cases[] = {
        {"/files/My File.txt", "/files/My%20File.txt"},
        {"/files/\xE5\x8D\x87\xE7\xBA\xA7.zip", "/files/%E5%8D%87%E7%BA%A7.zip"},
        {"/files/Already%20Escaped.txt", "/files/Already%20Escaped.txt"},
    };
    for (const auto& [path, onTheWire] : cases) {
        SCOPED_TRACE(path);
        ASSERT_EQ(Download(path, nullptr), kDownloadOk);
        std::lock_guard lock(seenMutex);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), onTheWire);
    }
    // The last case sent %20, and the blank in the stored text shows that the server decoded it to
    // the intended name.
    EXPECT_EQ(test::ReadFile(Local()), "content of /files/Already Escaped.txt");
}

TEST(DownloaderTls, AServerWhoseCertificateIsNotTrustedIsRefused) {
    // These tests run without the fixture, so nothing else clears the flag for them.
    downloadStopRequested = 0;
    test::TempDir dir;
    const std::string cert = (dir.Path() / "cert.pem").string();
    const std::string key = (dir.Path() / "key.pem").string();
    // Makes a self-signed certificate valid for one day. The openssl program has to be installed
    // on the machine that runs the tests.
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
    test::HttpTestServer server(cert, key);
    server.Server().Get("/image.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("not to be trusted", "application/octet-stream");
    });
    ASSERT_TRUE(server.Start());
    const std::string local = (dir.Path() / "image.zip").string();
    // Uses the default options, which name no extra trusted certificate. The refusal falls in the
    // TLS handshake, before any content is requested, so no file appears.
    EXPECT_EQ(DownloadToFile(server.Url("/image.zip"), local, nullptr), kDownloadOpenFailed);
    EXPECT_FALSE(std::filesystem::exists(local));
}

// A body is bounded by what the caller expects of it: an announced length above the bound
// fails before anything is written, a body that grows past it fails as soon as it does.
TEST_F(DownloaderTest, ABodyLargerThanItsBoundFails) {
    server_.Server().Get(R"(/announced/(\d+))", [](const httplib::Request& req,
                                                   httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "application/octet-stream");
    });
    server_.Server().Get(
        R"(/unannounced/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const size_t total = std::stoul(req.matches[1]);
            // The count of sent bytes lives in the lambda, which is made anew for each request. A
            // total of 100 goes out as 40, 40 and 20, and the next call ends the body.
            res.set_chunked_content_provider(
                "application/octet-stream",
                [total, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                    if (sent == total) {
                        sink.done();
                        return true;
                    }
                    const std::string piece(std::min<size_t>(40, total - sent), 'u');
                    sent += piece.size();
                    return sink.write(piece.data(), piece.size());
                });
        });
    struct Case {
        const char* label;
        std::string path;
        uint64_t maxBytes;
        int expected;
        // Whether a file is there afterwards. Too large an announced length fails before the file
        // is made, while a body that grows too large leaves the part that was within the bound.
        bool fileLeft;
    };
    const uint64_t manifestBound = kDefaultMaxDownloadBytes;
    // The bound itself is still allowed: 100 bytes pass with a bound of 100 and 101 fail. For the
    // unannounced 1000, the third piece would bring the count to 120 and ends the transfer.
    const std::vector<Case> cases = {
        {"announced, at the bound", "/announced/100", 100, kDownloadOk, true},
        {"announced above the bound", "/announced/101", 100, kDownloadReadFailed, false},
        {"unannounced, at the bound", "/unannounced/100", 100, kDownloadOk, true},
        {"unannounced, growing past the bound", "/unannounced/1000", 100, kDownloadReadFailed,
         true},
        {"a manifest of 16 MiB", "/announced/" + std::to_string(manifestBound), manifestBound,
         kDownloadOk, true},
        {"a manifest above 16 MiB", "/announced/" + std::to_string(manifestBound + 1),
         manifestBound, kDownloadReadFailed, false},
        {"a manifest growing past 16 MiB", "/unannounced/" + std::to_string(manifestBound + 40),
         manifestBound, kDownloadReadFailed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A file left by the case before would make the existence check below meaningless.
        std::filesystem::remove(Local());
        DownloadOptions options = options_;
        options.maxBytes = c.maxBytes;
        // Swaps in untouched defaults, so these cases test the built-in bound and not one set
        // here. This also brings back the real clock and sleep, which is why the throttle is
        // switched off only afterwards.
        if (c.maxBytes == manifestBound) options = DownloadOptions{};  // what a manifest fetch gets
        options.throttle = false;
        EXPECT_EQ(DownloadToFile(server_.Url(c.path), Local(), nullptr, options), c.expected);
        EXPECT_EQ(std::filesystem::exists(Local()), c.fileLeft);
        if (c.fileLeft) {
            EXPECT_LE(std::filesystem::file_size(Local()), c.maxBytes)
                << "nothing past the bound is written";
        }
    }
}

// A server that keeps a transfer alive with a byte now and then is given up like a silent one.
TEST_F(DownloaderTest, ADrippingBodyFailsBelowTheLowestSpeed) {
    server_.Server().Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](size_t, httplib::DataSink& sink) {
                                             // Serves as a 50 ms pause that TearDown can cut
                                             // short. One byte per pause is about 20 bytes a
                                             // second, far below the floor of 1024.
                                             if (release_.WaitOpen(50ms))
                                                 return false;  // the test is over
                                             return sink.write("d", 1);
                                         });
    });
    // Only the time is shortened for the test. The checks that follow pin the floor used here and
    // the default time.
    options_.lowSpeedTime = 1s;
    EXPECT_EQ(options_.lowSpeedLimit, 1024) << "the production floor is 1 KiB/s";
    EXPECT_EQ(DownloadOptions{}.lowSpeedTime, 60s) << "sustained for a minute";
    const auto start = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, [&] { return Download("/drip", nullptr); });
    if (result.wait_for(10s) != std::future_status::ready) {
        downloadStopRequested = 1;  // end it, so that the failure is reported rather than hung
        ADD_FAILURE() << "a dripping body kept the transfer alive";
    }
    // If the stop above was needed, the result is kDownloadOk and this check fails too.
    EXPECT_EQ(result.get(), kDownloadReadFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

// An https address never ends up on plain http, however it is redirected; https to https is
// followed as before.
TEST(DownloaderTls, AnHttpsAddressNeverRedirectsToHttp) {
    downloadStopRequested = 0;
    test::TempDir dir;
    const std::string cert = (dir.Path() / "cert.pem").string();
    const std::string key = (dir.Path() / "key.pem").string();
    // The certificate names the IP address as a subject alternative name, so that the host check
    // can succeed once the certificate is trusted.
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";

    test::HttpTestServer plain;
    // Raised on a server thread and read by the test thread, hence atomic.
    std::atomic<int> plainRequests{0};
    plain.Server().Get("/image.zip", [&](const httplib::Request&, httplib::Response& res) {
        ++plainRequests;
        res.set_content("from plain http", "application/octet-stream");
    });
    ASSERT_TRUE(plain.Start());
    test::HttpTestServer secure(cert, key);
    secure.Server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.Url("/image.zip"));
    });
    secure.Server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/image.zip");
    });
    secure.Server().Get("/image.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("from https", "application/octet-stream");
    });
    ASSERT_TRUE(secure.Start());

    DownloadOptions options;
    options.throttle = false;
    // Trusting the test certificate rules out the handshake as a cause, so a failure further down
    // must come from the redirect rule. The https to https download proves first that this trust
    // works.
    options.trustedCertificates = cert;
    const std::string local = (dir.Path() / "image.zip").string();
    ASSERT_EQ(DownloadToFile(secure.Url("/to-https"), local, nullptr, options), kDownloadOk);
    EXPECT_EQ(test::ReadFile(local), "from https");

    std::filesystem::remove(local);
    EXPECT_EQ(DownloadToFile(secure.Url("/to-http"), local, nullptr, options), kDownloadOpenFailed);
    EXPECT_FALSE(std::filesystem::exists(local));
    // The refusal has to come before the request is sent; dropping the answer afterwards would
    // already have exposed the request in clear text.
    EXPECT_EQ(plainRequests.load(), 0) << "nothing was asked of the plain server";

    // Plain http may still move to https.
    plain.Server().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(secure.Url("/image.zip"));
    });
    EXPECT_EQ(DownloadToFile(plain.Url("/up"), local, nullptr, options), kDownloadOk);
    // The two servers send different texts for the same path, so the content tells which one
    // delivered the file.
    EXPECT_EQ(test::ReadFile(local), "from https");
}

}  // namespace
}  // namespace lumo::updater
