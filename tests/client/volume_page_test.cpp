/*
 * Drives the volume page against a simulated headset and checks both the requests it sends and
 * what its slider, labels and message boxes then show. A test scripts the reply to an (id, cmd)
 * pair first, then acts on the page by call, key, mouse or wheel, and reads back the recorded
 * requests. Those records pile up over a test, so a test that acts more than once notes their
 * number before a step and compares it afterwards. The clock tests also pin the process-wide time
 * zone, since the expected texts are local times.
 */
#include "client/pages/volume_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "client/pages/page_templates.h"
#include "tests/client/page_test_support.h"
#include "tests/support/slider_mouse.h"
#include "ui/dialog_template.h"

namespace lumo {
namespace {

using Ids = std::vector<std::pair<int, int>>;

// Fixes the local time zone for a test: eight hours ahead of UTC.
class EightHoursAhead {
  public:
    // In a POSIX TZ value the number is what must be added to local time to reach UTC, so "CST-8"
    // is eight hours ahead of it. The C library takes up the change when tzset runs.
    EightHoursAhead() {
        // Copied before setenv, which may overwrite the storage that getenv's pointer refers to.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
    }
    // Puts back the zone found at construction, so that tests run later in the same process see
    // the zone they would have had alone.
    ~EightHoursAhead() {
        if (saved_.empty()) {
            ::unsetenv("TZ");
        } else {
            ::setenv("TZ", saved_.c_str(), 1);
        }
        ::tzset();
    }

  private:
    // The TZ value found at construction; empty stands for a variable that was not set.
    std::string saved_;
};

// 1700000000000 ms is 22:13:20 UTC on 14 November 2023, which eight hours ahead is 06:13:20 on the
// 15th. NaN, infinity and 1e300 fit no calendar time and must give no text.
TEST(DeviceTimeText, WholeSecondsInLocalTime) {
    EightHoursAhead zone;
    struct Case {
        double milliseconds;
        const char* text;  // null: no text
    };
    const Case cases[] = {
        {1700000000000.0, "2023-11-15 06:13:20"},
        {1700000000999.0, "2023-11-15 06:13:20"},  // the milliseconds are cut, not rounded
        {0.0, "1970-01-01 08:00:00"},
        {NAN, nullptr},
        {INFINITY, nullptr},
        {1e300, nullptr},
    };
    for (const Case& c : cases) {
        const auto text = DeviceTimeText(c.milliseconds);
        if (c.text == nullptr) {
            EXPECT_FALSE(text.has_value()) << c.milliseconds;
        } else {
            // With value_or a missing text fails as a plain mismatch against "none", and the
            // remaining rows still run.
            EXPECT_EQ(text.value_or("none"), c.text) << c.milliseconds;
        }
    }
}

// The page is built but not shown here, because showing it is itself a step that can send a
// request.
class VolumePageTest : public ::testing::Test {
  protected:
    CVolumePage& Page() { return *f_.page; }
    QSlider* Slider() { return ui::Control<QSlider>(f_.page.get(), ids::kVolumeSlider); }
    QString ClockText() { return ui::Control<QLabel>(f_.page.get(), ids::kClockText)->text(); }
    // Goes through the mouse events, so a greyed button would not act, as it would not for a user.
    void Click(int id) {
        QTest::mouseClick(ui::Control<QPushButton>(f_.page.get(), id), Qt::LeftButton);
    }

    test::PageFixture<CVolumePage> f_;
};

// The checks follow show() without a wait, so the whole exchange, reply included, has to be over
// when show() returns.
TEST_F(VolumePageTest, ShowingThePageReadsTheVolumeOnlyWhileConnected) {
    f_.host.connected = false;
    f_.page->show();
    f_.page->hide();
    EXPECT_TRUE(f_.headset.Requests().empty());

    f_.host.connected = true;
    // The reply must be in place before show(), which sends the request at once.
    f_.Script(1025, 0, {R"({"id":1025,"cmd":0,"volume":20})"});
    f_.page->show();
    EXPECT_EQ(f_.RequestIds(), (Ids{{1025, 0}}));
    // A read carries an empty string as its volume, where a setting carries a number; "cmd" is 0
    // for the read and 1 for the setting.
    EXPECT_EQ(f_.Requests()[0]["volume"], Json::Value(""));
    EXPECT_EQ(Slider()->value(), 15) << "a volume of 20 stays within the slider's range";

    f_.Script(1025, 0, {R"({"id":1025,"cmd":0,"volume":4})"});
    // Showing a page that is already visible gives no show event, so it is hidden first.
    f_.page->hide();
    f_.page->show();
    EXPECT_EQ(f_.RequestIds().size(), 2u) << "each showing reads again";
    EXPECT_EQ(Slider()->value(), 4);
}

// The request belongs to letting go of the key and not to a change of value: Left at 0 changes
// nothing and still sends 0, then End goes to the maximum and sends 15.
TEST_F(VolumePageTest, LettingGoOfTheSliderSetsTheVolumeEvenWhereItStarted) {
    // At the left end the Left key cannot move the thumb, which is the case under test.
    Slider()->setValue(0);
    QTest::keyClick(Slider(), Qt::Key_Left);
    ASSERT_TRUE(test::WaitUntil([&] { return f_.headset.Requests().size() == 1; }));
    QTest::keyClick(Slider(), Qt::Key_End);
    ASSERT_TRUE(test::WaitUntil([&] { return f_.headset.Requests().size() == 2; }));
    const auto requests = f_.Requests();
    EXPECT_EQ(f_.RequestIds(), (Ids{{1025, 1}, {1025, 1}}));
    EXPECT_EQ(requests[0]["volume"], Json::Value(0));
    EXPECT_EQ(requests[1]["volume"], Json::Value(15));
    EXPECT_EQ(f_.headset.State().volume, 15);
    EXPECT_EQ(f_.boxes.Count(), 0u);
}

// The mouse and the wheel: every finished move the slider shows reaches the headset once,
// nothing else does, and a greyed slider neither moves nor sends.
TEST_F(VolumePageTest, TheSliderSendsEachFinishedMoveOfTheMouseOrWheel) {
    test::SliderMouse mouse(Slider());
    struct Case {
        const char* what;
        bool enabled;
        std::function<void()> act;
        int value;  // where the slider ends
        bool sent;  // one setting with that value, else none
    };
    // Each row starts at 5 on a range of 0 to 15. A groove click or a full wheel notch (120) moves
    // one step, to 6 or 4, while 30 is a quarter of a notch and moves nothing. The click on the
    // thumb leaves 5 and is sent all the same.
    const Case cases[] = {
        {"click on the groove right of the thumb", true,
         [&] { mouse.Click(mouse.BesideThumb(true)); }, 6, true},
        {"click on the groove left of the thumb", true,
         [&] { mouse.Click(mouse.BesideThumb(false)); }, 4, true},
        {"drag to the right end and let go", true, [&] { mouse.Drag(true); }, 15, true},
        {"click on the thumb without moving it", true, [&] { mouse.Click(mouse.Thumb()); }, 5,
         true},
        {"one wheel notch up", true, [&] { mouse.Wheel(120); }, 6, true},
        {"one wheel notch down", true, [&] { mouse.Wheel(-120); }, 4, true},
        {"a fraction of a notch", true, [&] { mouse.Wheel(30); }, 5, false},
        {"the right button", true, [&] { mouse.Click(mouse.BesideThumb(true), Qt::RightButton); },
         5, false},
        {"greyed: click on the groove", false, [&] { mouse.Click(mouse.BesideThumb(true)); }, 5,
         false},
        {"greyed: drag and let go", false, [&] { mouse.Drag(true); }, 5, false},
        {"greyed: wheel", false, [&] { mouse.Wheel(120); }, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Slider()->setEnabled(true);
        Slider()->setValue(5);
        Slider()->setEnabled(c.enabled);
        // Counted after the slider has been put back to 5, so that only the row's own action is
        // measured.
        const size_t before = f_.headset.Requests().size();
        c.act();
        QApplication::processEvents();  // the setting goes once the slider has moved
        EXPECT_EQ(Slider()->value(), c.value);
        const auto requests = f_.Requests();
        EXPECT_EQ(requests.size(), before + (c.sent ? 1 : 0));
        // The count check above does not end the test when it fails; without this second condition
        // back() could be an older request, or be taken from an empty list.
        if (c.sent && requests.size() == before + 1) {
            EXPECT_EQ(requests.back()["id"].asInt(), 1025);
            EXPECT_EQ(requests.back()["cmd"].asInt(), 1);
            EXPECT_EQ(requests.back()["volume"], Json::Value(c.value));
        }
    }
    // Dragging sends nothing until the thumb is let go.
    Slider()->setEnabled(true);
    Slider()->setValue(5);
    const size_t before = f_.headset.Requests().size();
    // Drags to the left end with the button still held, so the slider shows 0 while the headset
    // has been told nothing; Release below finishes the move.
    mouse.Drag(false, false);
    QApplication::processEvents();
    EXPECT_EQ(Slider()->value(), 0);
    EXPECT_EQ(f_.headset.Requests().size(), before);
    mouse.Release();
    QApplication::processEvents();
    ASSERT_EQ(f_.headset.Requests().size(), before + 1);
    EXPECT_EQ(f_.Requests().back()["volume"], Json::Value(0));
    EXPECT_EQ(f_.headset.State().volume, 0);
    EXPECT_EQ(f_.boxes.Count(), 0u);
}

// Only an "ok" of 1 passes silently. A 0, a reply that is not JSON and an "ok" of the wrong type
// all lead to the same message.
TEST_F(VolumePageTest, ARefusedOrUnreadableSettingIsShown) {
    struct Case {
        const char* reply;
        bool shown;
    };
    const Case cases[] = {
        {R"({"id":1025,"cmd":1,"ok":1})", false},
        {R"({"id":1025,"cmd":1,"ok":0})", true},
        {"<html>busy</html>", true},
        {R"({"id":1025,"cmd":1,"ok":"yes"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        f_.boxes.Clear();
        f_.Script(1025, 1, {c.reply});
        Page().WriteVolume();
        // Checked without a wait, since WriteVolume has dealt with the reply when it returns. It
        // is an ASSERT because Messages()[0] below needs an entry.
        ASSERT_EQ(f_.boxes.Count(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(f_.boxes.Messages()[0].text, "设置声音失败");
            EXPECT_EQ(f_.boxes.Messages()[0].caption, "lumo_client_tests") << "the program's name";
        }
    }
}

// The refresh button reads the clock (1026) and shows it in the local zone. The sync button sends
// the PC's time (1027) as milliseconds since 1970 in UTC, then reads the clock again.
TEST_F(VolumePageTest, TheClockIsShownInLocalTimeAndSyncedInUtc) {
    EightHoursAhead zone;
    f_.Script(1026, 2, {R"({"id":1026,"cmd":2,"time":1700000000999.0})"});
    Click(ids::kClockRefresh);
    EXPECT_EQ(ClockText(), "当前设备系统时间: 2023-11-15 06:13:20");

    struct Case {
        const char* reply;
        bool confirmed;
    };
    const Case cases[] = {
        {R"({"id":1027,"cmd":3})", true},
        {R"({"id":1027,"cmd":4})", false},  // another "cmd": no message, the clock is read
        {"garbage", false},                 // a reply that did not parse: the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        f_.boxes.Clear();
        f_.Script(1027, 3, {c.reply});
        const size_t before = f_.headset.Requests().size();
        // The time sent is not known beforehand, so it is bracketed: it must lie between a reading
        // taken before the click and one taken after it.
        const int64_t earliest = PcTimeMilliseconds();
        Click(ids::kClockSync);
        const int64_t latest = PcTimeMilliseconds();
        const auto requests = f_.Requests();
        // The sync and the clock read that follows it; both are expected even when the reply does
        // not confirm the setting.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before]["id"].asInt(), 1027);
        EXPECT_EQ(requests[before]["cmd"].asInt(), 3);
        const int64_t sent = requests[before]["time"].asInt64();
        EXPECT_GE(sent, earliest);
        EXPECT_LE(sent, latest);
        EXPECT_EQ(requests[before + 1]["id"].asInt(), 1026);
        ASSERT_EQ(f_.boxes.Count(), c.confirmed ? 1u : 0u);
        if (c.confirmed) {
            EXPECT_EQ(f_.boxes.Messages()[0].text, "设置成功");
            EXPECT_EQ(f_.boxes.Messages()[0].caption, "Lumo");
        }
    }

    // No reply at all: no message and no clock read.
    f_.headset.SetFault(sim::Fault::CloseWithoutReply);
    // The headset records the sync request even though it closes without answering, so exactly one
    // is added; a clock read would make it two.
    const size_t before = f_.headset.Requests().size();
    Click(ids::kClockSync);
    EXPECT_EQ(f_.headset.Requests().size(), before + 1);
}

// isHidden() tells a widget hidden on its own account from one that is merely not visible because
// its page has not been shown, as is the case here.
TEST_F(VolumePageTest, TheHiddenLanguageGroupReadsTheLanguage) {
    auto* language = ui::Control<QLabel>(f_.page.get(), ids::kLanguageText);
    EXPECT_TRUE(language->isHidden());
    // Calls click() on the button itself, as a hidden button cannot be reached with the mouse.
    ui::Control<QPushButton>(f_.page.get(), ids::kLanguageRefresh)->click();
    EXPECT_EQ(language->text(), "zh-CN");
}

}  // namespace
}  // namespace lumo
