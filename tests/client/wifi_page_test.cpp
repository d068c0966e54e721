/*
 * Drives the Wi-Fi page against a simulated headset and checks the requests in order, the list's
 * rows, which controls are greyed and which messages appear. A step by key, mouse, wheel or direct
 * call starts work on worker threads, so a test acts, waits for the workers to end, and only then
 * looks. In the (id, cmd) pairs, 1039 asks whether the radio is on, 1034 and 1035 switch it on and
 * off, 1036 fetches the list, 1037 joins and 1038 forgets. The reading of scan blocks and the
 * password dialog are also tested by themselves, without a page.
 */
#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>

#include "client/pages/page_templates.h"
#include "client/pages/wifi_setting_page.h"
#include "device_link/wifi_networks.h"
#include "tests/client/page_test_support.h"
#include "tests/support/slider_mouse.h"
#include "ui/dialog_template.h"

namespace lumo {
namespace {

using Ids = std::vector<std::pair<int, int>>;
using Rows = std::vector<QStringList>;

// The limits belong to the weaker text: -59 is still 优 but -60 is 良, and -89 is still 良 but -90 is
// 差.
TEST(WifiNetworks, SignalTextBoundaries) {
    const std::pair<int, const char*> cases[] = {{-20, "优"}, {-59, "优"}, {-60, "良"},
                                                 {-89, "良"}, {-90, "差"}, {-120, "差"}};
    for (const auto& [level, text] : cases) EXPECT_STREQ(SignalText(level), text) << level;
}

// A member of the wrong type spoils the whole block, whereas a missing member only takes its
// default.
TEST(WifiNetworks, BadMembersMakeTheBlockUnusable) {
    const char* bad[] = {
        R"({"id":9997,"wifi":[{"ssid":"a","level":"strong"}]})",
        R"({"id":9997,"wifi":[{"ssid":{"x":1}}]})",
        R"({"id":9997,"wifi":{"ssid":"not a list"}})",
    };
    for (const char* text : bad) {
        Json::Value block;
        ASSERT_TRUE(device_link::ParseJson(text, block)) << text;
        // Starts with one entry, so that a failed read which cleared or filled the caller's list
        // would show in the count.
        std::vector<ScanEntry> entries{ScanEntry{}};
        EXPECT_FALSE(ReadScanList(block, entries)) << text;
        EXPECT_EQ(entries.size(), 1u) << "nothing taken";
    }
    // Missing members and elements that are not objects read as empty, false and 0.
    Json::Value block;
    // The bare 7 is no object, yet it still yields an entry, with an empty name and level 0, so
    // the count is two.
    ASSERT_TRUE(device_link::ParseJson(R"({"id":9997,"wifi":[{"ssid":"a"}, 7]})", block));
    std::vector<ScanEntry> entries;
    ASSERT_TRUE(ReadScanList(block, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].ssid, "a");
    EXPECT_EQ(entries[1].ssid, "");
    EXPECT_EQ(entries[1].level, 0);
}

// The last two flags of a network are saved and connected. Home, the connected one, stands second
// so that its move to the top of the list can be seen, and the levels cover all three signal
// texts. The name and password of 咖啡馆 test text outside ASCII.
sim::HeadsetState Neighbourhood(bool radioOn) {
    sim::HeadsetState state;
    state.wifiOn = radioOn;
    state.networks = {
        {"Office", "[WPA2-PSK-CCMP][ESS]", -70, "office-pw", true, false},
        {"Home", "[WPA2-PSK-CCMP][ESS]", -45, "home-pw", true, true},
        {"咖啡馆", "[ESS]", -95, "s3cret 密", false, false},
        {"Neighbour", "[WPA2-PSK-CCMP][ESS]", -85, "secret", false, false},
    };
    return state;
}

// Holds the page, already shown, in front of a headset that knows the four networks above. The
// helpers use ASSERT, which leaves only the helper when it fails; the calling test goes on.
class WifiPageTest : public ::testing::Test {
  protected:
    // Showing this page sends no request, so the first request of a test comes from the test's own
    // first step.
    explicit WifiPageTest(bool radioOn = true) : f_(Neighbourhood(radioOn)) { f_.page->show(); }

    CWifiSettingPage& Page() { return *f_.page; }
    QTreeWidget* List() { return ui::Control<QTreeWidget>(f_.page.get(), ids::kNetworkList); }
    QSlider* Switch() { return ui::Control<QSlider>(f_.page.get(), ids::kWifiSwitch); }
    QWidget* Refresh() { return ui::FindControl(f_.page.get(), ids::kWifiRefresh); }
    // The five columns are the name, saved or not, connected or not, the capabilities and the
    // signal text.
    Rows ListRows() {
        Rows rows;
        for (int i = 0; i < List()->topLevelItemCount(); ++i) {
            QStringList row;
            for (int c = 0; c < 5; ++c) row << List()->topLevelItem(i)->text(c);
            rows.push_back(row);
        }
        return rows;
    }
    // Moves the switch with the keyboard, as a user does: the request goes when the key is
    // let go.
    void MoveSwitch(Qt::Key key) {
        // Unless this is a test's first request, requestsBefore_ must be set to the current count
        // beforehand. With an older, smaller count the wait below ends at once, and WaitForWorkers
        // can then return before the new worker has started.
        QTest::keyClick(Switch(), key);
        ASSERT_TRUE(
            test::WaitUntil([&] { return f_.headset.Requests().size() > requestsBefore_; }));
        ASSERT_TRUE(f_.WaitForWorkers());
    }
    void Refreshed() {
        Page().StartRefresh();
        ASSERT_TRUE(f_.WaitForWorkers());
    }
    // Null when no row has exactly this name. Look the row up again after a refresh instead of
    // keeping the pointer, since the list is filled anew.
    QTreeWidgetItem* RowNamed(const QString& ssid) {
        const auto found = List()->findItems(ssid, Qt::MatchExactly, 0);
        return found.isEmpty() ? nullptr : found.front();
    }
    void DoubleClick(QTreeWidgetItem* row) {
        List()->setCurrentItem(row);
        // visualItemRect is in the viewport's coordinates, so the mouse events below go to the
        // viewport and not to the tree widget around it.
        const QPoint at = List()->visualItemRect(row).center();
        // A double-click is a click followed by the double-click event.
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, at);
    }
    // A right-click over `under`, as the mouse delivers it: press, the menu event, release.
    void RightClick(QTreeWidgetItem* under) {
        const QPoint at = List()->visualItemRect(under).center();
        QTest::mousePress(List()->viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at,
                                    List()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(List()->viewport(), &menuEvent);
        QTest::mouseRelease(List()->viewport(), Qt::RightButton, {}, at);
    }
    // Brings the page to a filled, enabled list by way of the switch. This leaves requests in the
    // record, so tests count from a number taken afterwards.
    void SwitchOnAndList() {
        MoveSwitch(Qt::Key_Right);
        ASSERT_TRUE(List()->isEnabled());
    }

    test::PageFixture<CWifiSettingPage> f_;
    // How many requests were recorded before the next switch move; 0 is right for the first one.
    size_t requestsBefore_ = 0;
};

// TEST_F builds its fixture without arguments, so starting with the radio off needs a class of its
// own.
struct RadioOffPageTest : WifiPageTest {
    RadioOffPageTest() : WifiPageTest(false) {}
};

// The page asks for the radio's state (1039) before anything else. As it is on already, no
// switch-on request (1034) follows, only the fetch of the list.
TEST_F(WifiPageTest, SwitchingOnWithTheRadioOnOnlyRefreshes) {
    Page().OnConnectionChanged(true);
    MoveSwitch(Qt::Key_Right);
    EXPECT_EQ(f_.RequestIds(), (Ids{{1039, 15}, {1036, 12}}));
    EXPECT_TRUE(Page().wifiEnabled);
    // The connected network first, then the others as the headset listed them.
    EXPECT_EQ(ListRows(), (Rows{
                              {"Home", "已保存", "已连接", "[WPA2-PSK-CCMP][ESS]", "优"},
                              {"Office", "已保存", "未连接", "[WPA2-PSK-CCMP][ESS]", "良"},
                              {"咖啡馆", "未保存", "未连接", "[ESS]", "差"},
                              {"Neighbour", "未保存", "未连接", "[WPA2-PSK-CCMP][ESS]", "良"},
                          }));
    EXPECT_TRUE(List()->isEnabled());
    EXPECT_TRUE(Refresh()->isEnabled());
    EXPECT_TRUE(Switch()->isEnabled());
    EXPECT_EQ(f_.boxes.Count(), 0u);

    // The refresh button fetches the list again.
    requestsBefore_ = f_.headset.Requests().size();
    QTest::mouseClick(static_cast<QPushButton*>(Refresh()), Qt::LeftButton);
    ASSERT_TRUE(f_.WaitForWorkers());
    EXPECT_EQ(f_.RequestIds().back(), (std::pair<int, int>{1036, 12}));
    EXPECT_EQ(List()->topLevelItemCount(), 4);

    // Off: the radio goes off, the list empties and waits.
    requestsBefore_ = f_.headset.Requests().size();
    MoveSwitch(Qt::Key_Left);
    // Switching off ends with the off request itself: no fetch follows, and the page empties the
    // list on its own.
    EXPECT_EQ(f_.RequestIds().back(), (std::pair<int, int>{1035, 11}));
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_FALSE(Refresh()->isEnabled());
}

// The second round scripts a refusal of the switch-on request. The list is fetched even so, and
// the message comes in addition to the refresh, not in place of it.
TEST_F(RadioOffPageTest, SwitchingOnTurnsTheRadioOnAndARefusalIsShownButTheRefreshRuns) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        if (refused) f_.Script(1034, 10, {R"({"id":1034,"cmd":10,"ok":0})"});
        // Back to the left end, so that the Right key moves the switch from 0 to 1 in both rounds.
        Switch()->setValue(0);
        requestsBefore_ = f_.headset.Requests().size();
        MoveSwitch(Qt::Key_Right);
        const Ids ids = f_.RequestIds();
        // Compares only this round's requests by cutting off those recorded before it.
        EXPECT_EQ(Ids(ids.begin() + static_cast<long>(requestsBefore_), ids.end()),
                  (Ids{{1039, 15}, {1034, 10}, {1036, 12}}));
        // Refused, the radio stayed off: the headset lists nothing.
        EXPECT_EQ(List()->topLevelItemCount(), refused ? 0 : 4);
        // Enabled even when empty: an empty list that did arrive counts as a successful refresh.
        EXPECT_TRUE(List()->isEnabled());
        EXPECT_EQ(f_.boxes.Count(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_EQ(f_.boxes.Messages()[0].text, "打开Wifi失败");
            EXPECT_EQ(f_.boxes.Messages()[0].caption, "LumoClient");
            EXPECT_EQ(f_.boxes.Messages()[0].ownerAtShow, f_.page.get());
        }
        // The simulated radio is on now: the next round asks again with "turn" false.
        sim::HeadsetState state = f_.headset.State();
        state.wifiOn = false;
        f_.headset.SetState(state);
    }
}

// Splits the key click into its two halves: the press moves the switch, and only the release
// sends.
TEST_F(WifiPageTest, DraggingDoesNothingUntilLetGoAndLettingGoWhereItStartedStillSends) {
    QTest::keyPress(Switch(), Qt::Key_Right);
    // Gives a request that was wrongly queued by the press the chance to go out before the check
    // that there is none.
    QApplication::processEvents();
    EXPECT_EQ(Switch()->value(), 1);
    EXPECT_TRUE(f_.headset.Requests().empty());
    QTest::keyRelease(Switch(), Qt::Key_Right);
    ASSERT_TRUE(test::WaitUntil([&] { return !f_.headset.Requests().empty(); }));
    ASSERT_TRUE(f_.WaitForWorkers());

    // At the left end already: the off request goes all the same.
    Switch()->setValue(0);
    requestsBefore_ = f_.headset.Requests().size();
    MoveSwitch(Qt::Key_Left);
    EXPECT_EQ(f_.RequestIds().back(), (std::pair<int, int>{1035, 11}));
}

// The list is recognised by the block's id, 9997, so blocks before it are read and passed over,
// whether they are the acknowledgement, another id or not JSON at all.
TEST_F(WifiPageTest, TheListComesFromTheBlockAfterTheAcknowledgement) {
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        Rows rows;
    };
    // In the first row A is listed second but shown first because it is connected, and its -59
    // reads 优 where B's -60 reads 良. C has only a name and a level, so it shows as unsaved,
    // unconnected and without capabilities.
    const Case cases[] = {
        {"ack, then the list",
         {R"({"id":1036,"cmd":12,"ok":1})",
          R"({"id":9997,"cmd":12,"wifi":[)"
          R"({"ssid":"B","connection":false,"capabilities":"[ESS]","level":-60,"configuration":false},)"
          R"({"ssid":"A","connection":true,"capabilities":"[WEP]","level":-59,"configuration":true}]})"},
         {{"A", "已保存", "已连接", "[WEP]", "优"}, {"B", "未保存", "未连接", "[ESS]", "良"}}},
        {"garbage and another block are skipped",
         {"not json", R"({"id":1,"cmd":12})", R"({"id":9997,"wifi":[{"ssid":"C","level":-90}]})"},
         {{"C", "未保存", "未连接", "", "差"}}},
        {"an empty list", {R"({"id":9997,"cmd":12,"wifi":[]})"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f_.Script(1036, 12, c.blocks);
        Refreshed();
        EXPECT_EQ(ListRows(), c.rows);
        EXPECT_TRUE(List()->isEnabled());
        EXPECT_TRUE(Refresh()->isEnabled());
        EXPECT_TRUE(Switch()->isEnabled());
    }
}

// The connection goes while the fetch is under way. Whether the fetch then fails or still brings a
// list, its end must not enable the controls or fill the list again.
TEST_F(WifiPageTest, ARefreshEndingAfterTheConnectionWentLeavesThePageAsTheConnectionSays) {
    SwitchOnAndList();
    struct Case {
        const char* what;
        sim::Fault fault;
    };
    const Case cases[] = {
        {"the headset goes and the fetch fails", sim::Fault::CloseWithoutReply},
        {"the list still arrives after the connection went", sim::Fault::Delay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The round before ended disconnected, so the host and the page are both set back to
        // connected first.
        f_.host.connected = true;
        Page().OnConnectionChanged(true);
        // Where the fault is a delay, the 200 ms leave time to drop the connection between the
        // request and its reply.
        f_.headset.SetFault(c.fault, std::chrono::milliseconds(200));
        const size_t before = f_.headset.Requests().size();
        Page().StartRefresh();
        // Waits until the headset has the request; dropping the connection earlier would not test
        // a fetch that is already running.
        ASSERT_TRUE(test::WaitUntil([&] { return f_.headset.Requests().size() > before; }));
        // The host's flag is what the page can ask for later, and the call below is what tells it
        // now. The flag changes first, so that the two agree when the page reacts.
        f_.host.connected = false;
        Page().OnConnectionChanged(false);
        ASSERT_TRUE(f_.WaitForWorkers());
        EXPECT_EQ(List()->topLevelItemCount(), 0);
        EXPECT_FALSE(List()->isEnabled());
        EXPECT_FALSE(Refresh()->isEnabled());
        EXPECT_FALSE(Switch()->isEnabled());
    }
}

// After a failed adb step at start-up the window says not connected but has told the pages
// nothing: the switch is as the template has it. A list that arrives then is not shown, and
// the page is never locked: the switch still works.
TEST_F(WifiPageTest, AListArrivingWhileNeverConnectedLeavesTheSwitchUsable) {
    // Only the host's flag changes; OnConnectionChanged is deliberately not called, so the page
    // has had no reason to grey the switch.
    f_.host.connected = false;
    MoveSwitch(Qt::Key_Right);
    // The requests go out although the host says not connected: the connection decides what is
    // shown at the end of the refresh, not whether it starts.
    EXPECT_EQ(f_.RequestIds(), (Ids{{1039, 15}, {1036, 12}}));
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_FALSE(Refresh()->isEnabled());
    EXPECT_TRUE(Switch()->isEnabled());
    requestsBefore_ = f_.headset.Requests().size();
    MoveSwitch(Qt::Key_Left);
    EXPECT_EQ(f_.RequestIds().back(), (std::pair<int, int>{1035, 11}));
}

TEST_F(WifiPageTest, GreyedControlsActOnNothingAndNoNetworkIsListedTwice) {
    SwitchOnAndList();
    // Two refreshes that overlap: each network is listed once.
    Page().StartRefresh();
    Page().StartRefresh();
    ASSERT_TRUE(f_.WaitForWorkers());
    // Four and not eight: the second result replaces the first instead of being added to it.
    EXPECT_EQ(List()->topLevelItemCount(), 4);

    // A refresh the headset does not answer keeps the controls greyed for a while: the mouse
    // and the wheel on them do nothing.
    f_.headset.SetFault(sim::Fault::Silence);
    const size_t before = f_.headset.Requests().size();
    Page().StartRefresh();
    // The controls are tried only once the headset holds the unanswered request, which is when the
    // refresh has greyed them.
    ASSERT_TRUE(test::WaitUntil([&] { return f_.headset.Requests().size() > before; }));
    ASSERT_FALSE(Switch()->isEnabled());
    test::SliderMouse onSwitch(Switch());
    onSwitch.Click(onSwitch.BesideThumb(false));
    onSwitch.Click(onSwitch.Thumb());
    onSwitch.Wheel(-120);
    QApplication::processEvents();
    // The switch was on, so a click left of the thumb or a notch down that got through would have
    // left it at 0.
    EXPECT_EQ(Switch()->value(), 1);
    // The refresh gives up on the silent headset by itself; the count below is taken after that,
    // so late requests would be included.
    ASSERT_TRUE(f_.WaitForWorkers());
    EXPECT_EQ(f_.headset.Requests().size(), before + 1) << "nothing but the one refresh";

    // The headset has gone: a right-click on the greyed list offers nothing.
    f_.headset.SetFault(sim::Fault::None);
    Refreshed();
    ASSERT_TRUE(List()->isEnabled());
    f_.host.connected = false;
    Page().OnConnectionChanged(false);
    // Home is connected, and with the list enabled a mark on it does open the menu, so here it is
    // the greying that holds the menu back.
    List()->setCurrentItem(RowNamed("Home"));
    RightClick(RowNamed("Home"));
    EXPECT_FALSE(Page().ForgetMenu()->isVisible());
    EXPECT_EQ(f_.boxes.Count(), 0u);
}

// The rows depend on their order, as each starts from the switch and the radio that the row before
// left. The first finds the radio on and sends no 1034; the third comes after an off and needs it.
TEST_F(WifiPageTest, TheMouseAndTheWheelMoveTheSwitchAsTheKeysDo) {
    test::SliderMouse onSwitch(Switch());
    struct Case {
        const char* what;
        std::function<void()> act;
        Ids sent;
    };
    const Case cases[] = {
        {"wheel up: on", [&] { onSwitch.Wheel(120); }, {{1039, 15}, {1036, 12}}},
        {"wheel down: off", [&] { onSwitch.Wheel(-120); }, {{1035, 11}}},
        // The radio went off with the switch: it is switched on again.
        {"click right of the thumb: on",
         [&] { onSwitch.Click(onSwitch.BesideThumb(true)); },
         {{1039, 15}, {1034, 10}, {1036, 12}}},
        {"drag to the left: off", [&] { onSwitch.Drag(false); }, {{1035, 11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = f_.headset.Requests().size();
        c.act();
        // The request goes out from the event loop, so the events are run first; otherwise
        // WaitForWorkers could find no worker yet and return too early.
        QApplication::processEvents();
        ASSERT_TRUE(f_.WaitForWorkers());
        const Ids ids = f_.RequestIds();
        EXPECT_EQ(Ids(ids.begin() + static_cast<long>(before), ids.end()), c.sent);
        // A row that ends with the fetch has switched on and shows the four networks; one that
        // ends with the off request leaves the list empty.
        const bool listed = c.sent.back() == std::pair<int, int>{1036, 12};
        EXPECT_EQ(List()->topLevelItemCount(), listed ? 4 : 0);
    }
}

// Compares single pixels of the drawn list with the palette's Mid colour, in which the grid lines
// are expected.
TEST_F(WifiPageTest, TheListIsDrawnAsAGrid) {
    SwitchOnAndList();
    const QImage picture = List()->viewport()->grab().toImage();
    // The second row, so the line tested lies between two rows and not at the edge of the list.
    const QRect cell = List()->visualItemRect(List()->topLevelItem(1));
    const QRgb line = List()->palette().color(QPalette::Mid).rgb();
    // The line under a row and the line between the first two columns, and none inside.
    EXPECT_EQ(picture.pixel(cell.left() + 5, cell.bottom()), line);
    // The first column starts at 0, so its last pixel is at its width minus one. The point tested
    // below lies two pixels further left and two above the bottom line, inside the cell.
    EXPECT_EQ(picture.pixel(List()->columnWidth(0) - 1, cell.center().y()), line);
    EXPECT_NE(picture.pixel(List()->columnWidth(0) - 3, cell.bottom() - 2), line);
}

// A headset that sends block after block without the list never keeps the page disabled:
// after 64 blocks the refresh ends as a lost connection does, even if the list would follow.
TEST_F(WifiPageTest, ARefreshGivesUpAfterSixtyFourBlocksWithoutTheList) {
    SwitchOnAndList();
    // The 64 acknowledgements use up the limit exactly, which makes the list the 65th block. A
    // page that read one block more would show "Late".
    std::vector<std::string> blocks(64, R"({"id":1036,"cmd":12,"ok":1})");
    blocks.push_back(R"({"id":9997,"cmd":12,"wifi":[{"ssid":"Late","level":-50}]})");
    f_.Script(1036, 12, blocks);
    Refreshed();
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_FALSE(List()->isEnabled());
    EXPECT_FALSE(Switch()->isEnabled());
    // The next connection brings the switch back, as after any failed refresh.
    Page().OnConnectionChanged(true);
    EXPECT_TRUE(Switch()->isEnabled());
}

TEST_F(WifiPageTest, APageClosedDuringARefreshNeitherHangsNorCrashes) {
    // Keeps the worker waiting for its reply while the page is destroyed.
    f_.headset.SetFault(sim::Fault::Delay, std::chrono::milliseconds(300));
    Page().StartRefresh();
    ASSERT_TRUE(test::WaitUntil([&] { return f_.headset.Requests().size() == 1; }));
    // Fetched while the page exists and used after it has gone, so the counter has to outlive the
    // page.
    const auto workers = f_.page->WorkerCount();
    // The destructor must return without waiting for the worker. From here on f_.page is null, so
    // the helpers that go through it cannot be used.
    f_.page.reset();
    // The worker ends by itself; its window calls find no page.
    EXPECT_TRUE(test::WaitUntil([&] { return workers->load() == 0; }));
}

// What a double-click does depends on the row: nothing if connected, a join with an empty password
// if saved, and the password dialog otherwise.
TEST_F(WifiPageTest, JoiningSendsTheNameInUtf8AndAPasswordOnlyWhenNeeded) {
    SwitchOnAndList();
    struct Case {
        const char* ssid;
        const char* typed;  // null: no dialog expected
        bool sent;
        const char* passwd;
        int button = ids::kOk;  // how the dialog is left
    };
    // 咖啡馆 has to stay unsaved through the empty and the cancelled attempts to bring up the dialog
    // each time, so the row that really joins it comes last.
    const Case cases[] = {
        {"Home", nullptr, false, nullptr},                  // connected: nothing
        {"Office", nullptr, true, ""},                      // saved: no dialog, empty password
        {"咖啡馆", "", false, nullptr},                     // unsaved, empty password: nothing
        {"咖啡馆", "typed", false, nullptr, ids::kCancel},  // cancelled: nothing
        {"咖啡馆", "s3cret 密", true, "s3cret 密"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ssid);
        const size_t before = f_.headset.Requests().size();
        bool dialogShown = false;
        if (c.typed != nullptr) {
            // Queued before the double-click, because the dialog runs its own event loop inside
            // that call and the test cannot act until it closes. The timer fires in that loop,
            // fills in the password and leaves by the chosen button.
            QTimer::singleShot(0, [&] {
                // Recorded and checked later: should no dialog come, the timer fires in a later
                // event loop and this stays false.
                dialogShown = Page().PasswordDialog().isVisible();
                Page().PasswordDialog().PasswordEdit()->setText(QString::fromUtf8(c.typed));
                QTest::mouseClick(ui::Control<QPushButton>(&Page().PasswordDialog(), c.button),
                                  Qt::LeftButton);
            });
        }
        QTreeWidgetItem* row = RowNamed(QString::fromUtf8(c.ssid));
        ASSERT_NE(row, nullptr);
        DoubleClick(row);
        ASSERT_TRUE(f_.WaitForWorkers());
        EXPECT_EQ(dialogShown, c.typed != nullptr);
        const auto requests = f_.Requests();
        if (!c.sent) {
            EXPECT_EQ(requests.size(), before);
            // No join also means no new fetch of the list, hence the unchanged count above.
            continue;
        }
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before]["id"].asInt(), 1037);
        EXPECT_EQ(requests[before]["cmd"].asInt(), 13);
        EXPECT_EQ(requests[before]["uuid"].asString(), c.ssid);
        EXPECT_EQ(requests[before]["passwd"].asString(), c.passwd);
        EXPECT_EQ(requests[before + 1]["id"].asInt(), 1036) << "the list is fetched again";
    }
    // The name travels as UTF-8 bytes on the wire, not as escapes.
    const auto wire = f_.headset.Requests();
    ASSERT_GE(wire.size(), 2u);
    // The last row joined, and a join is followed by a fetch, so the join is the second request
    // from the end. The raw text is searched because parsing would turn escapes back into the same
    // characters.
    EXPECT_NE(wire[wire.size() - 2].find("\"uuid\" : \"咖啡馆\""), std::string::npos);
    EXPECT_EQ(f_.boxes.Count(), 0u);
}

// Office is saved, so the double-click joins without a dialog. The refused join and the fetch
// after it make two requests, besides the one message.
TEST_F(WifiPageTest, ARefusedJoinIsShownAndTheListStillRefreshes) {
    SwitchOnAndList();
    f_.Script(1037, 13, {R"({"id":1037,"cmd":13,"ok":0})"});
    const size_t before = f_.headset.Requests().size();
    DoubleClick(RowNamed("Office"));
    ASSERT_TRUE(f_.WaitForWorkers());
    ASSERT_EQ(f_.boxes.Count(), 1u);
    EXPECT_EQ(f_.boxes.Messages()[0].text, "连接Wifi失败");
    EXPECT_EQ(f_.boxes.Messages()[0].caption, "LumoClient");
    EXPECT_EQ(f_.RequestIds().size(), before + 2);
}

// Both requests are answered with an "ok" of 0, and each has its own message text. Switching off
// comes first and empties the list; forgetting still works because ForgetNetwork takes the name
// and needs no row.
TEST_F(WifiPageTest, RefusedSwitchingOffAndForgettingAreShown) {
    SwitchOnAndList();
    struct Case {
        int id, cmd;
        std::function<void()> act;
        const char* message;
    };
    const Case cases[] = {
        {1035, 11, [&] { MoveSwitch(Qt::Key_Left); }, "关闭Wifi失败"},
        {1038, 14, [&] { Page().ForgetNetwork("Home"); }, "忽略当前网络失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        f_.boxes.Clear();
        // Builds the refusal for the row's own request, for example {"id":1035,"ok":0} for
        // switching off.
        f_.Script(c.id, c.cmd, {R"({"id":)" + std::to_string(c.id) + R"(,"ok":0})"});
        requestsBefore_ = f_.headset.Requests().size();
        c.act();
        ASSERT_TRUE(f_.WaitForWorkers());
        // Looks at the first request made by this row, whatever may follow it.
        EXPECT_EQ(f_.RequestIds()[requestsBefore_], (std::pair<int, int>{c.id, c.cmd}));
        ASSERT_EQ(f_.boxes.Count(), 1u);
        EXPECT_EQ(f_.boxes.Messages()[0].text, c.message);
        EXPECT_EQ(f_.boxes.Messages()[0].caption, "LumoClient");
        EXPECT_EQ(f_.boxes.Messages()[0].ownerAtShow, f_.page.get());
    }
}

// The current row decides both whether the menu opens and which network is forgotten; the row
// under the mouse has no say in either.
TEST_F(WifiPageTest, TheForgetMenuFollowsTheSelectionMarkNotTheRowUnderTheMouse) {
    SwitchOnAndList();
    // The mark on an unsaved network, the mouse over the connected one: no menu.
    List()->setCurrentItem(RowNamed("Neighbour"));
    RightClick(RowNamed("Home"));
    EXPECT_EQ(List()->currentItem(), RowNamed("Neighbour")) << "the right button moved the mark";
    EXPECT_FALSE(Page().ForgetMenu()->isVisible());

    // The mark on the connected network, the mouse over an unsaved one: the menu, for Home.
    List()->setCurrentItem(RowNamed("Home"));
    RightClick(RowNamed("Neighbour"));
    ASSERT_TRUE(Page().ForgetMenu()->isVisible());
    ASSERT_EQ(Page().ForgetMenu()->actions().size(), 1);
    QAction* forget = Page().ForgetMenu()->actions()[0];
    EXPECT_EQ(forget->text(), "忽略当前网络");
    EXPECT_EQ(forget->data().toInt(), 32778);
    const size_t before = f_.headset.Requests().size();
    forget->trigger();
    // The menu was still open when RightClick returned, and triggering the action from code does
    // not close it as a click would.
    Page().ForgetMenu()->hide();
    ASSERT_TRUE(f_.WaitForWorkers());
    const auto requests = f_.Requests();
    // The forget request and then a fetch, which is what brings the changed row checked at the
    // end.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before]["id"].asInt(), 1038);
    EXPECT_EQ(requests[before]["uuid"].asString(), "Home");
    EXPECT_FALSE(requests[before].isMember("passwd"));
    EXPECT_EQ(requests[before + 1]["id"].asInt(), 1036);
    ASSERT_NE(RowNamed("Home"), nullptr);
    // The row stays, as the network is still in range; only its saved mark has gone.
    EXPECT_EQ(RowNamed("Home")->text(1), "未保存") << "forgotten";
}

TEST(WifiConfirmDialog, MasksThePasswordAndKeepsItOnlyWhenConfirmed) {
    CLumoWifiConfirmDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "密码输入框");
    EXPECT_EQ(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ui::ControlId(dialog.PasswordEdit()), 1023);
    // Runs inside DoModal below, which does not return until the dialog has been closed.
    QTimer::singleShot(0, [&] {
        dialog.PasswordEdit()->setText("first");
        QTest::keyClick(dialog.PasswordEdit(), Qt::Key_Return);
    });
    EXPECT_EQ(dialog.DoModal(), 1);
    EXPECT_EQ(dialog.GetPassword(), "first");
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(dialog.PasswordEdit()->text().isEmpty()) << "each showing starts empty";
        dialog.PasswordEdit()->setText("second");
        QTest::keyClick(dialog.PasswordEdit(), Qt::Key_Escape);
    });
    // Enter ends the dialog with 1 and Esc with 2.
    EXPECT_EQ(dialog.DoModal(), 2);
    // Still the password of the confirmed showing, not the "second" typed before Esc. A caller
    // therefore has to look at DoModal's result first, or it would take an old password for a new
    // one.
    EXPECT_EQ(dialog.GetPassword(), "first");
}

}  // namespace
}  // namespace lumo
