/*
 * Runs the client's main window against a simulated headset and checks what its about page asks,
 * shows and keeps. The fixture starts the simulator first, because the window's options need its
 * port. Tests then switch tabs, press the refresh button or call the page directly, and compare
 * the label texts with the requests the simulator recorded. A recorder collects message boxes, so
 * a test can also tell that none came. The last test does without the fixture and points the
 * window at a port where nobody listens.
 */
#include "client/pages/about_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include "client/client_dlg.h"
#include "client/pages/page_templates.h"
#include "platform/tcp_listener.h"
#include "tests/support/message_box_recorder.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/dialog_template.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using sim::Fault;

constexpr int kAboutTab = 4;

class AboutPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(headset_.Start());
        ClientOptions options;
        options.channel.port = headset_.Port();
        options.channel.receiveTimeout = 2s;
        dlg_ = std::make_unique<CLumo_ClientDlg>(options);
        dlg_->show();
    }

    CAboutPage* Page() const { return dlg_->AboutPage(); }
    QString Field(int id) const { return ui::Control<QLabel>(Page(), id)->text(); }
    // Requests of the about page (other tabs ask for their own things when shown).
    size_t RequestCount() const {
        size_t count = 0;
        for (const std::string& request : headset_.Requests()) {
            // Matches the request's text as it is sent, with the blanks around the colon; other
            // spacing would make every count zero.
            if (request.find("\"id\" : 1028") != std::string::npos) ++count;
        }
        return count;
    }
    void SelectTab(int index) { dlg_->TabControl()->setCurrentIndex(index); }

    sim::HeadsetSimulator headset_;
    test::MessageBoxRecorder messages_;
    // Declared last and so destroyed first: the window goes while the simulator and the recorder
    // still exist.
    std::unique_ptr<CLumo_ClientDlg> dlg_;
};

TEST_F(AboutPageTest, ShowingTheTabAsksOnlyWhileConnectedAndEachTime) {
    SelectTab(kAboutTab);
    EXPECT_EQ(RequestCount(), 0u) << "not connected: nothing is sent";
    EXPECT_EQ(Field(ids::kSystemVersion), "");

    dlg_->deviceConnected = true;
    // The about tab is already the current one, and selecting it again would change nothing;
    // leaving it first makes it be shown anew.
    SelectTab(0);
    SelectTab(kAboutTab);
    EXPECT_EQ(RequestCount(), 1u);
    EXPECT_EQ(Field(ids::kDeviceName), "Lumo VR One");
    EXPECT_EQ(Field(ids::kSystemVersion), "LUMO_OS_1.4.2");
    EXPECT_EQ(Field(ids::kSdkVersion), "25");
    // The whole text is compared, so the order of members, the indentation and the final line
    // break count too.
    EXPECT_EQ(headset_.Requests()[0], "{\n   \"cmd\" : 4,\n   \"id\" : 1028\n}\n");
    // A screen reader reads the answers, and is told which value each one is.
    const std::pair<int, const char*> read[] = {{ids::kDeviceName, "Lumo VR One"},
                                                {ids::kSystemVersion, "LUMO_OS_1.4.2"},
                                                {ids::kSdkVersion, "25"}};
    for (const auto& [id, name] : read) {
        QAccessibleInterface* field =
            QAccessible::queryAccessibleInterface(ui::FindControl(Page(), id));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->text(QAccessible::Name), name);
        EXPECT_FALSE(field->text(QAccessible::Description).isEmpty());
    }

    SelectTab(1);
    SelectTab(kAboutTab);
    EXPECT_EQ(RequestCount(), 2u);

    // The fields keep the last answer after the headset has gone.
    dlg_->deviceConnected = false;
    SelectTab(0);
    SelectTab(kAboutTab);
    EXPECT_EQ(RequestCount(), 2u);
    EXPECT_EQ(Field(ids::kSystemVersion), "LUMO_OS_1.4.2");
    EXPECT_EQ(messages_.Count(), 0u);
}

TEST_F(AboutPageTest, RepliesThatFailTheirCheckChangeNothing) {
    // Fills the fields with a good answer first, so that the loop below has something to lose.
    ui::Control<QPushButton>(Page(), ids::kAboutRefresh)->click();
    ASSERT_EQ(Field(ids::kSystemVersion), "LUMO_OS_1.4.2");

    sim::HeadsetState changed = sim::HeadsetState::Typical();
    // System and module now differ from what is shown, so a bad reply that was taken over would be
    // seen in the fields.
    changed.system = "LUMO_OS_2.0.0";
    changed.module = "Other";
    headset_.SetState(changed);
    for (Fault fault : {Fault::WrongId, Fault::WrongCmd, Fault::NotJson, Fault::CloseWithoutReply,
                        Fault::NotObject}) {
        SCOPED_TRACE(sim::ToString(fault));
        headset_.SetFault(fault);
        // Asks directly, without a tab change, so the connection flag, which this test leaves
        // unset, does not hold the request back.
        Page()->QuerySystemInfo();
        EXPECT_EQ(Field(ids::kSystemVersion), "LUMO_OS_1.4.2");
        EXPECT_EQ(Field(ids::kDeviceName), "Lumo VR One");
        EXPECT_EQ(Page()->GetSystemVersion(), "LUMO_OS_1.4.2");
    }
    EXPECT_EQ(messages_.Count(), 0u);
}

TEST_F(AboutPageTest, MissingMembersShowAsZeroAndEmpty) {
    sim::HeadsetState state = sim::HeadsetState::Typical();
    // The module has a value here but is left out of the reply. The empty field therefore comes
    // from the missing member, and the version shows that the rest of the reply is still used.
    state.omitReplyMembers = {"sdk", "module"};
    state.module = "中文设备";
    headset_.SetState(state);
    Page()->QuerySystemInfo();
    EXPECT_EQ(Field(ids::kSdkVersion), "0");
    EXPECT_EQ(Field(ids::kDeviceName), "");
    EXPECT_EQ(Field(ids::kSystemVersion), "LUMO_OS_1.4.2");

    // The same state again, now with all its members: the name held back above has to appear.
    state.omitReplyMembers.clear();
    headset_.SetState(state);
    Page()->QuerySystemInfo();
    EXPECT_EQ(Field(ids::kDeviceName), "中文设备") << "UTF-8 text shows in a UTF-8 locale";
}

TEST_F(AboutPageTest, TheHiddenRefreshButtonAsksWhateverTheConnection) {
    auto* refresh = ui::Control<QPushButton>(Page(), ids::kAboutRefresh);
    EXPECT_TRUE(refresh->isHidden());
    EXPECT_EQ(refresh->text(), "刷新");
    // click() also works on a hidden button as long as it is enabled. deviceConnected was not set,
    // yet one request goes out.
    refresh->click();
    EXPECT_EQ(RequestCount(), 1u);
    EXPECT_EQ(Field(ids::kSdkVersion), "25");
}

TEST_F(AboutPageTest, GetSystemVersionAsksOnlyWhenNothingIsStored) {
    // The first call finds nothing stored and asks; the second returns the same text while the
    // count stays at 1.
    EXPECT_EQ(dlg_->GetSystemVersion(), "LUMO_OS_1.4.2");
    EXPECT_EQ(RequestCount(), 1u);
    EXPECT_EQ(dlg_->GetSystemVersion(), "LUMO_OS_1.4.2");
    EXPECT_EQ(RequestCount(), 1u) << "a stored value is returned without asking";
}

TEST(AboutPageWithoutHeadset, GetSystemVersionShowsTheConnectMessageAndReturnsEmpty) {
    platform::TcpListener probe;
    // Port 0 lets the system pick a free port. Its number is read before the listener closes, and
    // after that a connection to it is refused.
    ASSERT_TRUE(probe.Listen("127.0.0.1", 0));
    ClientOptions options;
    options.channel.port = probe.Port();
    probe.Close();
    // Has to exist before the call that fails, so that the box is recorded.
    test::MessageBoxRecorder messages;
    CLumo_ClientDlg dlg(options);

    EXPECT_EQ(dlg.GetSystemVersion(), "");
    const auto shown = messages.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Connect server failed with error 10061");
    EXPECT_EQ(shown[0].caption, "Pellan");
    EXPECT_EQ(shown[0].ownerAtShow, dlg.AboutPage()) << "the page owns the message";
}

}  // namespace
}  // namespace lumo
