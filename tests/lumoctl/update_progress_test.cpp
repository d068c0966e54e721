#include "lumoctl/update_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace lumo::ctl {
namespace {

// A report whose output and clock the test holds.
struct Recorded {
    explicit Recorded(bool terminal, std::string prefix = "")
        : report([this](const std::string& text) { out += text; }, terminal, std::move(prefix),
                 [this] { return now; }) {}
    std::string out;
    uint64_t now = 1000;
    UpdateProgressReport report;
};

TEST(UpdateProgressReport, AwayFromATerminalEachFileAndStepIsOneLine) {
    Recorded r(false);
    r.report.Totals(2, 3'000'000);
    r.report.FileStarted("image.zip");
    for (uint32_t got = 0; got <= 2'000'000; got += 1000) r.report.Transfer(got, 2'000'000);
    r.report.FileDone(1, 2'000'000);
    r.report.FileStarted("en.pak");
    r.report.FileDone(2, 3'000'000);
    r.report.Verifying("image.zip");
    r.report.Step("unpacking image.zip");
    r.report.Finish();
    EXPECT_EQ(r.out,
              "lumoctl: 2 files, 3.0 MB in all\n"
              "lumoctl: downloading image.zip\n"
              "lumoctl: downloading en.pak\n"
              "lumoctl: checking image.zip\n"
              "lumoctl: unpacking image.zip\n");
}

TEST(UpdateProgressReport, OnATerminalOneLineIsRedrawnAtMostTenTimesASecond) {
    Recorded r(true);
    r.report.Totals(1, 1'000'000);
    r.report.FileStarted("package.zip");
    r.out.clear();
    // Many pieces within one tenth of a second draw nothing more.
    for (uint32_t got = 1; got < 100; ++got) r.report.Transfer(got * 1000, 1'000'000);
    EXPECT_EQ(r.out, "");
    r.now += 100;
    r.report.Transfer(500'000, 1'000'000);
    EXPECT_EQ(r.out,
              "\rlumoctl: [############------------] 50%  500 KB of 1.0 MB  file 1/1 package.zip");
    r.out.clear();
    // A shorter line blanks what the longer one left; a step starts a line of its own.
    r.report.FileDone(1, 1'000'000);
    const std::string done =
        "\rlumoctl: [########################] 100%  1.0 MB of 1.0 MB  file "
        "1/1 package.zip";
    EXPECT_EQ(r.out.substr(0, done.size()), done);
    r.out.clear();
    r.report.Step("unpacking package.zip");
    EXPECT_EQ(r.out, "\nlumoctl: unpacking package.zip\n");
}

// What a tool writes is shown line by line after the headset's path, never obeyed by the
// terminal, and a line without end keeps its newest bytes.
TEST(UpdateProgressReport, ToolOutputBecomesSafePrefixedLines) {
    struct Case {
        const char* name;
        std::string written;
        std::string shown;
    };
    const Case cases[] = {
        {"lines in pieces", "push", "usb:1-2: push\n"},
        {"line ends of every kind", "a\nb\r\nc\rd",
         "usb:1-2: a\nusb:1-2: b\nusb:1-2: c\nusb:1-2: d\n"},
        {"escape sequences", "\x1b]0;owned\x07\x1b[2Jok\tdone\x7f\n",
         "usb:1-2: ?]0;owned??[2Jok\tdone?\n"},
        {"text beyond ASCII", "更新完成\n", "usb:1-2: 更新完成\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r(false, "usb:1-2: ");
        for (const char byte : c.written) r.report.ToolOutput(std::string(1, byte));
        r.report.Finish();
        EXPECT_EQ(r.out, c.shown);
    }
    Recorded endless(false, "p: ");
    const std::string block(64 << 10, 'x');
    for (int i = 0; i < 64; ++i) endless.report.ToolOutput(block);  // 4 MiB, no line end
    endless.report.ToolOutput("END");
    endless.report.Finish();
    ASSERT_EQ(endless.out.size(), 3 + UpdateProgressReport::kLongestToolLine + 1);
    EXPECT_EQ(endless.out.substr(endless.out.size() - 4), "END\n");
}

}  // namespace
}  // namespace lumo::ctl
