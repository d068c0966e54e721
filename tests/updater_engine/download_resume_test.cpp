#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/updater_engine/range_server.h"
#include "tests/updater_engine/recording_window.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/part_store.h"

namespace lumo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A body whose every byte tells where it stands, so a wrongly joined file shows.
std::string Body(size_t size, char salt = 0) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 7 + i / 251 + static_cast<size_t>(salt)) & 0xFF);
    return body;
}

class DownloadResumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        downloadStopRequested = 0;
        ASSERT_TRUE(server_.Start());
        options_.throttle = false;
        options_.tickMs = [this] { return now_ += 300; };  // every read notifies
        options_.sleep = [this](std::chrono::milliseconds ms) { slept_ += ms; };
        options_.resume = true;
        options_.maxBytes = kSize;
    }
    void TearDown() override { downloadStopRequested = 0; }

    std::string Local() const { return (dir_.Path() / "file.bin").string(); }
    int Download(UpdateNotifyWindow* window = nullptr) {
        return DownloadToFile(server_.Url(), Local(), window, options_);
    }

    static constexpr size_t kSize = 600000;
    static constexpr size_t kHalf = kSize / 2;
    test::TemporaryCacheHome cache_;
    test::RangeServer server_;
    test::TempDir dir_;
    DownloadOptions options_;
    uint64_t now_ = 1000;
    std::chrono::milliseconds slept_{0};
};

TEST_F(DownloadResumeTest, TheUnfinishedPartWaitsInAPrivateCacheNamedByTheAddress) {
    const std::string partial = PartialDownloadPath(server_.Url() + "/../../etc/passwd?x");
    ASSERT_FALSE(partial.empty());
    EXPECT_EQ(fs::path(partial).parent_path(), cache_.Path() / "lumo");
    EXPECT_EQ(fs::path(partial).filename().string().size(), 64u + 5u) << partial;
    struct stat info {};
    ASSERT_EQ(::stat((cache_.Path() / "lumo").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NE(PartialDownloadPath("http://a/1"), PartialDownloadPath("http://a/2"));
}

// A transfer that ends early, then a second attempt: what it asks for and what it gets.
TEST_F(DownloadResumeTest, ASecondAttemptAsksOnlyForTheRestOfTheSameVersion) {
    enum class End { Cut, Cancel };
    struct Case {
        const char* label;
        End end;
        bool honoursRange;
        std::string etag;
        std::string lastModified;
        bool changedBetween;  // the server holds a new version at the second attempt
        bool expectRest;      // the second attempt's progress starts at what is held
    };
    const std::vector<Case> cases = {
        {"cut, same version", End::Cut, true, "\"v1\"", "", false, true},
        {"cancelled, same version", End::Cancel, true, "\"v1\"", "", false, true},
        {"only Last-Modified", End::Cut, true, "", "Wed, 01 Jan 2025 00:00:00 GMT", false, true},
        {"version changed", End::Cut, true, "\"v1\"", "", true, false},
        // The whole body of the same version: what is held is passed over, not written again.
        {"server ignores Range", End::Cut, false, "\"v1\"", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(Local());
        ForgetPartialDownload(server_.Url());
        const std::string first = Body(kSize, 1);
        server_.SetFile(first, c.etag, c.lastModified);
        server_.SetHonoursRange(c.honoursRange);
        test::RecordingWindow window;
        if (c.end == End::Cut) {
            server_.CutOnceAt(kHalf);
            EXPECT_EQ(Download(&window), kDownloadReadFailed);
        } else {
            window.onEvent = [](const test::RecordingWindow::Event& e) {
                if (e.code == UpdateNotify::Progress && e.b >= kHalf) downloadStopRequested = 1;
            };
            EXPECT_EQ(Download(&window), kDownloadOk) << "a cancel counts as complete";
            downloadStopRequested = 0;
        }
        const std::string partial = PartialDownloadPath(server_.Url());
        ASSERT_TRUE(fs::exists(partial));
        const uint64_t held = fs::file_size(partial);
        EXPECT_GE(held, kHalf);
        EXPECT_LT(held, kSize);

        const std::string second = c.changedBetween ? Body(kSize, 2) : first;
        if (c.changedBetween) server_.SetFile(second, "\"v2\"");
        test::RecordingWindow secondWindow;
        ASSERT_EQ(Download(&secondWindow), kDownloadOk);
        EXPECT_TRUE(test::ReadFile(Local()) == second) << "the file is whole and identical";
        EXPECT_FALSE(fs::exists(partial)) << "a finished body leaves the cache";

        const auto log = server_.Log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2].range, "") << "the first attempt asks for everything";
        EXPECT_EQ(log.back().range, "bytes=" + std::to_string(held) + "-");
        EXPECT_EQ(log.back().ifRange, c.etag.empty() ? c.lastModified : c.etag);
        const auto events = secondWindow.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().a, kSize) << "the whole length, not the rest's";
        if (c.expectRest) {
            EXPECT_GE(events.front().b, held) << "progress starts at what is held";
        } else {
            EXPECT_LT(events.front().b, held) << "a whole body starts from zero";
        }
        EXPECT_EQ(events.back().b, kSize);
    }
}

// A rest that does not continue the kept part is never joined to it: the part is dropped and
// the file fetched whole at once.
TEST_F(DownloadResumeTest, ARestFromElsewhereStartsOverFromZero) {
    using Rest = test::RangeServer::Rest;
    for (const Rest rest : {Rest::FromElsewhere, Rest::NotSatisfiable}) {
        SCOPED_TRACE(static_cast<int>(rest));
        fs::remove(Local());
        ForgetPartialDownload(server_.Url());
        const std::string body = Body(kSize, 6);
        server_.SetFile(body, "\"v1\"");
        server_.CutOnceAt(kHalf);
        EXPECT_EQ(Download(), kDownloadReadFailed);
        server_.AnswerNextRest(rest);
        ASSERT_EQ(Download(), kDownloadOk);
        EXPECT_TRUE(test::ReadFile(Local()) == body);
        const auto log = server_.Log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2].range, "bytes=" + std::to_string(kHalf) + "-");
        EXPECT_EQ(log.back().range, "") << "once more from zero";
        EXPECT_EQ(slept_, 0ms) << "no pause: nothing failed";
    }
}

// A cancel never shrinks a kept part: one that comes before the answer's first byte leaves it
// exactly as it was, whether the request was still connecting, the server slow to answer, or
// its answer about to replace the part with a new version; one that comes while a server that
// ignores Range repeats the kept bytes leaves them too. The next run continues from there.
TEST_F(DownloadResumeTest, ACancelNeverShrinksAKeptPart) {
    enum class When {
        BeforeTheRequest,
        WhileTheServerHasNotAnswered,
        AtTheAnswerOfANewVersion,
        InAWholeAnswer
    };
    for (const When when : {When::BeforeTheRequest, When::WhileTheServerHasNotAnswered,
                            When::AtTheAnswerOfANewVersion, When::InAWholeAnswer}) {
        SCOPED_TRACE(static_cast<int>(when));
        fs::remove(Local());
        ForgetPartialDownload(server_.Url());
        server_.SetHonoursRange(true);
        const std::string first = Body(kSize, 8);
        server_.SetFile(first, "\"v1\"");
        server_.CutOnceAt(kHalf);
        EXPECT_EQ(Download(), kDownloadReadFailed);
        const std::string partial = PartialDownloadPath(server_.Url());
        const std::string kept = test::ReadFile(partial);
        ASSERT_EQ(kept.size(), kHalf);

        const std::string second = Body(kSize, 9);
        if (when == When::AtTheAnswerOfANewVersion) server_.SetFile(second, "\"v2\"");
        test::RecordingWindow window;
        if (when == When::BeforeTheRequest) {
            downloadStopRequested = 1;
        } else if (when == When::InAWholeAnswer) {
            server_.SetHonoursRange(false);
            window.onEvent = [](const test::RecordingWindow::Event& e) {
                if (e.code == UpdateNotify::Progress) downloadStopRequested = 1;
            };
        } else {
            server_.OnRequest([] { downloadStopRequested = 1; });
        }
        EXPECT_EQ(Download(&window), kDownloadOk) << "a cancel counts as complete";
        server_.OnRequest(nullptr);
        downloadStopRequested = 0;
        const std::string after = test::ReadFile(partial);
        if (when == When::InAWholeAnswer) {
            ASSERT_GE(after.size(), kHalf);
            EXPECT_TRUE(after.compare(0, kHalf, kept) == 0 &&
                        after == first.substr(0, after.size()))
                << "the part is kept, and what was added continues it";
        } else {
            EXPECT_TRUE(after == kept) << "the part is as it was";
        }
        EXPECT_EQ(test::ReadFile(PartValidatorPath(partial)), "\"v1\"")
            << "and still of its version";

        ASSERT_EQ(Download(), kDownloadOk);
        EXPECT_TRUE(test::ReadFile(Local()) ==
                    (when == When::AtTheAnswerOfANewVersion ? second : first));
        EXPECT_EQ(server_.Log().back().range, "bytes=" + std::to_string(after.size()) + "-");
    }
    server_.SetHonoursRange(true);
}

// A whole answer of the held version that ends before it gets past the kept part cannot be
// what it claims: the part is dropped and the file fetched again from zero.
TEST_F(DownloadResumeTest, AWholeAnswerShorterThanTheKeptPartStartsOver) {
    const std::string body = Body(kSize, 13);
    server_.SetFile(body, "\"v1\"");
    server_.CutOnceAt(kHalf);
    EXPECT_EQ(Download(), kDownloadReadFailed);
    // The same validator, but a body shorter than what is held, sent whole.
    const std::string shorter = body.substr(0, kHalf / 2);
    server_.SetFile(shorter, "\"v1\"");
    server_.SetHonoursRange(false);
    options_.maxBytes = kSize;
    ASSERT_EQ(Download(), kDownloadOk);
    server_.SetHonoursRange(true);
    EXPECT_TRUE(test::ReadFile(Local()) == shorter);
    const auto log = server_.Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 2].range, "bytes=" + std::to_string(kHalf) + "-");
    EXPECT_EQ(log.back().range, "") << "once more from zero";
}

// A server or proxy that answers Range without looking at If-Range sends the rest of whatever
// it holds now: the rest is joined only when the answer is of the version held.
TEST_F(DownloadResumeTest, ARestOfAnotherVersionIsNeverJoined) {
    struct Case {
        const char* label;
        std::string etag;          // of the second answer; "" sends none
        std::string lastModified;  // likewise
        bool changed;              // the second answer's bytes are a new version
        bool joined;
    };
    const std::string monday = "Mon, 05 Jan 2026 00:00:00 GMT";
    const std::vector<Case> cases = {
        {"new ETag", "\"v2\"", "", true, false},
        {"new Last-Modified", "", "Tue, 06 Jan 2026 00:00:00 GMT", true, false},
        {"same ETag", "\"v1\"", "", false, true},
        {"same Last-Modified", "", monday, false, true},
        {"no validator at all", "", "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(Local());
        ForgetPartialDownload(server_.Url());
        const std::string first = Body(kSize, 10);
        const bool byDate = c.etag.empty() && !c.lastModified.empty();
        server_.SetFile(first, byDate ? "" : "\"v1\"", byDate ? monday : "");
        server_.SetHonoursIfRange(false);
        server_.CutOnceAt(kHalf);
        EXPECT_EQ(Download(), kDownloadReadFailed);

        const std::string second = c.changed ? Body(kSize, 11) : first;
        server_.SetFile(second, c.etag, c.lastModified);
        ASSERT_EQ(Download(), kDownloadOk);
        EXPECT_TRUE(test::ReadFile(Local()) == second) << "never two versions in one file";
        const auto log = server_.Log();
        EXPECT_EQ(log.back().range, c.joined ? "bytes=" + std::to_string(kHalf) + "-" : "")
            << "a rest of another version is fetched again from zero";
    }
    server_.SetHonoursIfRange(true);
}

// A part that holds the whole body already (its last byte came just before the process was
// ended) is finished without asking the server for a rest it would refuse.
TEST_F(DownloadResumeTest, AWholeKeptPartIsFinishedWithoutARequest) {
    const std::string body = Body(kSize, 12);
    server_.SetFile(body, "\"v1\"");
    const std::string partial = PartialDownloadPath(server_.Url());
    test::WriteFile(partial, body);
    test::WriteFile(PartValidatorPath(partial), "\"v1\"");
    bool resumed = false;
    options_.resumed = &resumed;
    ASSERT_EQ(Download(), kDownloadOk);
    EXPECT_TRUE(test::ReadFile(Local()) == body);
    EXPECT_TRUE(server_.Log().empty());
    EXPECT_TRUE(resumed) << "so a caller whose check fails fetches it once more from zero";
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(DownloadResumeTest, ABodyCutOffIsResumedByTheNextTry) {
    const std::string body = Body(kSize, 3);
    server_.SetFile(body, "\"v1\"");
    server_.CutOnceAt(kHalf);
    options_.retries = kDownloadRetries;
    ASSERT_EQ(Download(), kDownloadOk);
    EXPECT_TRUE(test::ReadFile(Local()) == body);
    const auto log = server_.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].range, "bytes=" + std::to_string(kHalf) + "-");
    EXPECT_EQ(slept_, 1000ms);
}

TEST_F(DownloadResumeTest, TheHeldBytesCountTowardsTheBound) {
    const std::string body = Body(kSize, 4);
    server_.SetFile(body, "\"v1\"");
    server_.CutOnceAt(kHalf);
    EXPECT_EQ(Download(), kDownloadReadFailed);
    // The rest alone would fit; with the half already held the file outgrows its size.
    options_.maxBytes = kSize - 1;
    EXPECT_EQ(Download(), kDownloadReadFailed);
    EXPECT_EQ(server_.Log().back().range, "bytes=" + std::to_string(kHalf) + "-");
    EXPECT_FALSE(fs::exists(Local()));
}

TEST_F(DownloadResumeTest, TransientFailuresAreTriedAgainAfterGrowingPauses) {
    using Scripted = test::RangeServer::Scripted;
    struct Case {
        const char* label;
        std::vector<Scripted> script;
        int result;
        size_t requests;
        std::chrono::milliseconds paused;
    };
    const std::vector<Case> cases = {
        {"503 twice", {{503, ""}, {503, ""}}, kDownloadOk, 3, 3000ms},
        {"500 four times",
         {{500, ""}, {500, ""}, {500, ""}, {500, ""}},
         kDownloadOpenFailed,
         4,
         7000ms},
        {"404", {{404, ""}}, kDownloadOpenFailed, 1, 0ms},
        {"403", {{403, ""}}, kDownloadOpenFailed, 1, 0ms},
        {"429 with Retry-After", {{429, "5"}}, kDownloadOk, 2, 5000ms},
        {"429 with a date", {{429, "Wed, 01 Jan 2025 00:00:00 GMT"}}, kDownloadOk, 2, 1000ms},
        {"429 asking too much", {{429, "100000"}}, kDownloadOk, 2, 60000ms},
    };
    const std::string body = Body(1000, 5);
    options_.retries = kDownloadRetries;
    size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(Local());
        ForgetPartialDownload(server_.Url());
        server_.SetFile(body, "\"v1\"");
        server_.Script(c.script);
        slept_ = 0ms;
        EXPECT_EQ(Download(), c.result);
        EXPECT_EQ(server_.Log().size() - logged, c.requests);
        logged = server_.Log().size();
        EXPECT_EQ(slept_, c.paused);
        EXPECT_EQ(fs::exists(Local()), c.result == kDownloadOk);
        if (c.result == kDownloadOk) {
            EXPECT_EQ(test::ReadFile(Local()), body);
        }
    }
}

TEST_F(DownloadResumeTest, ARefusedConnectionIsTriedAgain) {
    options_.retries = 2;
    const std::string url = server_.Url();
    server_.Stop();
    EXPECT_EQ(DownloadToFile(url, Local(), nullptr, options_), kDownloadOpenFailed);
    EXPECT_EQ(slept_, 3000ms);
}

TEST_F(DownloadResumeTest, ACancelEndsAPauseAtOnce) {
    server_.SetFile("x", "\"v1\"");
    server_.Script({{503, ""}, {503, ""}});
    options_.retries = kDownloadRetries;
    options_.sleep = [this](std::chrono::milliseconds ms) {
        slept_ += ms;
        downloadStopRequested = 1;
    };
    EXPECT_EQ(Download(), kDownloadOk) << "a cancel counts as complete";
    EXPECT_LE(slept_, 100ms);
    EXPECT_EQ(server_.Log().size(), 1u);
}

}  // namespace
}  // namespace lumo::updater
