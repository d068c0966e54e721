/*
 * Runs the update site's server on a loopback port over a temporary folder and checks its answers,
 * its limits and its log. SetUp writes a file of 100000 known bytes and starts the server, Get
 * sends single requests, and Log reads back what the server noted. The first two tests talk plain
 * HTTP to it: ranges with their validators, then paths that must not be served. The last lets the
 * real downloader fetch from it across a broken connection, with the log as evidence of what was
 * asked for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tools/update_site/update_site_server.h"
#include "updater_engine/http_downloader.h"

namespace lumo::site {
namespace {

namespace fs = std::filesystem;

class UpdateSiteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        body_.resize(100000);
        // Plain i * 7 would repeat every 256 bytes and hide a rest that starts 256 bytes off. The
        // second term breaks the repetition: byte 0 is 0, while byte 256 is 1792 + 1 = 1793, or 1
        // modulo 256.
        for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 7 + i / 255);
        test::WriteFile(site_.Path() / "flash" / "image.zip", body_);
        log_ = std::tmpfile();
        server_ = std::make_unique<UpdateSiteServer>(site_.Path(), log_);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. Start
        // returns the one chosen, which Get needs.
        port_ = server_->Start(0);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // The server writes to log_, so it has to be gone before the file is closed.
        server_.reset();
        std::fclose(log_);
    }
    httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        return client.Get(path, headers);
    }
    std::string Log() {
        // The stream is shared with the server: the flush brings out what it wrote, and the read
        // from the start to the end leaves the position at the end, where later entries belong.
        std::fflush(log_);
        std::rewind(log_);
        std::string text;
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, log_)) > 0;)
            text.append(buffer, got);
        return text;
    }

    test::TempDir site_;
    // Lies beside the served folder, not in it, and holds the target of the symbolic links.
    test::TempDir outside_;
    std::string body_;
    std::FILE* log_ = nullptr;
    std::unique_ptr<UpdateSiteServer> server_;
    int port_ = 0;
};

// A rest is served for the version it belongs to; for another version, or beyond the end,
// it is not.
TEST_F(UpdateSiteTest, ServesValidatorsAndRestsOfTheSameVersion) {
    const httplib::Result whole = Get("/flash/image.zip");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes.
    EXPECT_TRUE(whole->body == body_);
    const std::string etag = whole->get_header_value("ETag");
    const std::string lastModified = whole->get_header_value("Last-Modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(lastModified.empty());

    struct Case {
        const char* label;
        std::string ifRange;
        int status;
        size_t from;
    };
    // Bytes 60000 to 99999 are the rest, 40000 in all. An If-Range that does not fit makes the
    // server ignore the range and send the whole file with status 200, hence `from` 0.
    const Case cases[] = {
        {"same ETag", etag, 206, 60000},
        {"same date", lastModified, 206, 60000},
        {"no If-Range", "", 206, 60000},
        {"another version", "\"other\"", 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        httplib::Headers headers{{"Range", "bytes=60000-"}};
        if (!c.ifRange.empty()) headers.emplace("If-Range", c.ifRange);
        const httplib::Result rest = Get("/flash/image.zip", headers);
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->status, c.status);
        EXPECT_TRUE(rest->body == body_.substr(c.from));
        if (c.status == 206) {
            EXPECT_EQ(rest->get_header_value("Content-Range"), "bytes 60000-99999/100000");
        }
    }
    // The last byte has index 99999, so 100000 is the first start beyond the end.
    const httplib::Result beyond = Get("/flash/image.zip", {{"Range", "bytes=100000-"}});
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 416);
    EXPECT_NE(Log().find("\"GET /flash/image.zip HTTP/1.1\" 206 - \"Range: bytes=60000-\""),
              std::string::npos)
        << Log();
}

TEST_F(UpdateSiteTest, ServesNothingButRegularFilesInsideItsFolder) {
    test::WriteFile(outside_.Path() / "secret", "secret");
    fs::create_symlink(outside_.Path() / "secret", site_.Path() / "flash" / "link");
    fs::create_directory_symlink(outside_.Path(), site_.Path() / "out");
    const std::string pipe = (site_.Path() / "flash" / "pipe").string();
    // Opening a pipe for reading blocks until a writer comes, so a server that opened it before
    // looking at its type would hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // %2e%2e is an escaped "..". /flash/link is a link to a file, /out/secret a file behind a
    // linked folder. Folders get the same 404 as files that do not exist.
    for (const char* path :
         {"/flash", "/flash/", "/flash/missing", "/../", "/flash/../../etc/passwd",
          "/flash/%2e%2e/%2e%2e/etc/passwd", "/flash/link", "/out/secret", "/flash/pipe"}) {
        SCOPED_TRACE(path);
        const httplib::Result result = Get(path);
        // A server thread still waiting to open the pipe is let go, so the server can stop.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A non-blocking open for writing fails while no reader has the pipe open, so a negative
        // descriptor is the good result. This stands before ASSERT_TRUE, which would leave the
        // test early and skip the release.
        EXPECT_LT(writer, 0) << "nobody was left opening the pipe";
        if (writer >= 0) ::close(writer);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 404);
        EXPECT_EQ(result->body.find("secret"), std::string::npos);
    }
}

// A line that drops midway: the downloader keeps the part, tries again after its pause and
// asks only for the rest, which the server's log shows.
TEST_F(UpdateSiteTest, ACutAnswerIsContinuedByTheDownloader) {
    const test::TempDir cache;
    ::setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    // The answer breaks off after 40000 of 100000 bytes, and only once, so the single retry is
    // enough. The second request must then start at byte 40000.
    server_->CutOnce("/flash/image.zip", 40000);
    updater::DownloadOptions options;
    options.throttle = false;
    options.resume = true;
    options.retries = 1;
    options.sleep = [](std::chrono::milliseconds) {};
    const fs::path target = site_.Path() / "downloaded";
    EXPECT_EQ(
        updater::DownloadToFile("http://127.0.0.1:" + std::to_string(port_) + "/flash/image.zip",
                                target.string(), nullptr, options),
        updater::kDownloadOk);
    EXPECT_TRUE(test::ReadFile(target) == body_);
    const std::string log = Log();
    // The line break right after the dash shows that the first request carried no Range header.
    EXPECT_NE(log.find("\"GET /flash/image.zip HTTP/1.1\" 200 -\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /flash/image.zip HTTP/1.1\" 206 - \"Range: bytes=40000-\""),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace lumo::site
