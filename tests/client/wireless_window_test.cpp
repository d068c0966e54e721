#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/client_dlg.h"
#include "client/connection_status_bar.h"
#include "client/pages/about_page.h"
#include "client/pages/page_templates.h"
#include "device_link/wireless.h"
#include "tests/support/adb_listings.h"
#include "tests/support/fake_tool.h"
#include "tests/support/loopback_address.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_testbed.h"
#include "tests/support/wait.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/dialog_template.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;

const QString kConnected = "Lumo配置窗口 - 已连接";
const QString kNotConnected = "Lumo配置窗口 - 未连接";
const char* kSerial = "0123456789ABCDEF";

// The window with the fake adb, the simulated headset (its Wi-Fi side on a loopback address
// of its own) and USB through umockdev. Waits and the re-check interval are short, so that
// the keepalive and the reconnects come within the test's waits; nothing sleeps.
class WirelessWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsbTestbed::InMockEnvironment())
            << "run this program under umockdev-wrapper (ctest does)";
        ASSERT_TRUE(headset_.Start());
        host_ = test::OnFreeLoopbackAddress(
            [&](const std::string& host) { return headset_.StartWifiSide(host); });
        ASSERT_FALSE(host_.empty());
        serial_ = wireless::Serial(host_);
        adb_.SetWifiAddresses({{"*", host_}});
        options_.channel.port = headset_.Port();
        options_.channel.receiveTimeout = 2s;
        options_.appDirectory = adb_.AppDirectory();
        options_.pause = [](std::chrono::milliseconds) {};
        options_.recheckInterval = 200ms;
        options_.rememberedPath = remembered_;
    }
    void TearDown() override { dlg_.reset(); }

    void Open() {
        dlg_ = std::make_unique<CLumo_ClientDlg>(options_);
        QObject::connect(dlg_.get(), &QWidget::windowTitleChanged,
                         [this](const QString& title) { titles_.push_back(title); });
        dlg_->show();
        ASSERT_TRUE(test::WaitUntil([&] { return dlg_->Watcher().Listening(); }));
    }
    QString StatusLine() const { return dlg_->StatusBar()->StatusLine()->text(); }
    QPushButton* WirelessButton() const { return dlg_->StatusBar()->WirelessButton(); }
    bool WaitForLine(const QString& start) {
        return test::WaitUntil([&] { return StatusLine().startsWith(start); });
    }
    // Connected over USB, then switched to Wi-Fi with a click on the status line's button.
    void ConnectAndSwitch() {
        Open();
        usb_ = testbed_.Plug("1-1", "0955", "7100", kSerial);
        ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kConnected; }));
        ASSERT_TRUE(test::WaitUntil([&] { return WirelessButton()->isVisible(); }));
        EXPECT_EQ(WirelessButton()->text(), "改用Wi-Fi");
        QTest::mouseClick(WirelessButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitForLine(QString::fromStdString("已通过Wi-Fi连接（" + host_ + "）。")))
            << StatusLine().toStdString();
    }
    void PullTheCable() {
        headset_.SetUsbAttached(false);
        adb_.ListDevices(test::adb_listings::kEmpty);
        testbed_.Pull(usb_);
    }

    test::UsbTestbed testbed_;
    test::FakeAdbFolder adb_{"Lumo Companion"};
    sim::HeadsetSimulator headset_;
    test::MessageBoxRecorder boxes_;
    test::TempDir config_;
    std::string remembered_ = (config_.Path() / "lumo" / "wireless-headsets").string();
    ClientOptions options_;
    std::unique_ptr<CLumo_ClientDlg> dlg_;
    std::vector<QString> titles_;
    std::string host_;
    std::string serial_;
    std::string usb_;
};

TEST_F(WirelessWindowTest, TheHeadsetStaysUsableWithoutTheCableAndComesBackByItself) {
    ConnectAndSwitch();
    // Switched with adb's own commands, the headset named by its USB path, and forwarded over
    // its Wi-Fi side.
    const auto tcpip = adb_.RunsOf("tcpip");
    ASSERT_EQ(tcpip.size(), 1u);
    EXPECT_EQ(tcpip[0].args, (std::vector<std::string>{"adb", "-s", "usb:1-1", "tcpip", "5555"}));
    EXPECT_EQ(adb_.RunsOf("connect").back().args,
              (std::vector<std::string>{"adb", "connect", serial_}));
    EXPECT_EQ(
        adb_.RunsOf("forward").back().args,
        (std::vector<std::string>{"adb", "-s", serial_, "forward", "tcp:12580", "tcp:10086"}));
    EXPECT_EQ(wireless::LoadRememberedHeadsets(remembered_),
              (std::vector<wireless::RememberedHeadset>{{kSerial, host_, 5555}}));
    EXPECT_TRUE(StatusLine().contains("未配对的adb over TCP")) << StatusLine().toStdString();
    EXPECT_EQ(WirelessButton()->text(), "改回USB");
    EXPECT_EQ(boxes_.Count(), 0u);

    // The cable pulled: the title never says "not connected", and the about page answers.
    titles_.clear();
    PullTheCable();
    ASSERT_TRUE(test::WaitUntil([&] {
        const ConnectionState& shown = dlg_->ShownState();
        return !shown.onUsb && shown.overWifi && shown.activity == ConnectionActivity::Idle;
    }));
    EXPECT_EQ(dlg_->windowTitle(), kConnected);
    EXPECT_TRUE(dlg_->deviceConnected.load());
    EXPECT_EQ(std::count(titles_.begin(), titles_.end(), kNotConnected), 0);
    dlg_->TabControl()->setCurrentIndex(4);
    auto* version = ui::Control<QLabel>(dlg_->AboutPage(), ids::kSystemVersion);
    version->clear();
    dlg_->AboutPage()->QuerySystemInfo();
    EXPECT_EQ(version->text(), "LUMO_OS_1.4.2");

    // The headset sleeps: the line says the Wi-Fi side does not answer, the title follows.
    headset_.StopWifiSide();
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kNotConnected; }));
    ASSERT_TRUE(test::WaitUntil([&] {
        return StatusLine().startsWith(
            QString::fromStdString("无法通过Wi-Fi连接头盔（" + host_ + "）"));
    })) << StatusLine().toStdString();
    EXPECT_FALSE(dlg_->deviceConnected.load());

    // It wakes up: connected again without a click.
    ASSERT_TRUE(headset_.StartWifiSide(host_));
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kConnected; }));
    EXPECT_TRUE(WaitForLine(QString::fromStdString("已通过Wi-Fi连接（" + host_ + "）。")));
    EXPECT_EQ(boxes_.Count(), 0u);
}

TEST_F(WirelessWindowTest, UseUsbAgainSwitchesBackAndForgetsAndARememberedHeadsetComesAtStart) {
    ConnectAndSwitch();
    QTest::mouseClick(WirelessButton(), Qt::LeftButton);
    // Back on USB: adb left TCP, the address is forgotten, the button offers Wi-Fi again.
    ASSERT_TRUE(WaitForLine("头盔已连接，可以使用。")) << StatusLine().toStdString();
    EXPECT_EQ(adb_.RunsOf("usb").back().args,
              (std::vector<std::string>{"adb", "-s", "usb:1-1", "usb"}));
    EXPECT_EQ(adb_.RunsOf("disconnect").back().args,
              (std::vector<std::string>{"adb", "disconnect", serial_}));
    EXPECT_TRUE(adb_.Tcp().connected.empty());
    EXPECT_TRUE(wireless::LoadRememberedHeadsets(remembered_).empty());
    EXPECT_FALSE(StatusLine().contains("adb over TCP"));
    EXPECT_EQ(WirelessButton()->text(), "改用Wi-Fi");
    EXPECT_EQ(dlg_->windowTitle(), kConnected);
    // USB rules again: a removal is "not connected".
    PullTheCable();
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kNotConnected; }));
    EXPECT_FALSE(WirelessButton()->isVisible());
    dlg_.reset();

    // A headset remembered from an earlier run, no cable: the window connects over Wi-Fi by
    // itself.
    ASSERT_TRUE(wireless::SaveRememberedHeadsets(remembered_, {{kSerial, host_, 5555}}));
    headset_.SetUsbAttached(false);
    Open();
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kConnected; }));
    EXPECT_TRUE(WaitForLine(QString::fromStdString("已通过Wi-Fi连接（" + host_ + "）。")));
    EXPECT_EQ(WirelessButton()->text(), "改回USB");
    EXPECT_EQ(boxes_.Count(), 0u);
}

TEST_F(WirelessWindowTest, ADoubleClickOnTheSwitchAsksOnce) {
    // A headset not on Wi-Fi: each attempt ends in its box.
    adb_.SetWifiAddresses({});
    Open();
    usb_ = testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kConnected; }));
    ASSERT_TRUE(test::WaitUntil([&] { return WirelessButton()->isVisible(); }));
    // Two clicks before the window hears of the first.
    QTest::mouseClick(WirelessButton(), Qt::LeftButton);
    QTest::mouseClick(WirelessButton(), Qt::LeftButton);
    // Asked after the clicks, the check's answer comes after whatever they led to.
    ASSERT_TRUE(
        test::WaitUntil([&] { return dlg_->StatusBar()->CheckAgainButton()->isEnabled(); }));
    QTest::mouseClick(dlg_->StatusBar()->CheckAgainButton(), Qt::LeftButton);
    ASSERT_TRUE(test::WaitUntil([&] {
        return dlg_->StatusBar()->CheckAgainButton()->isEnabled() &&
               StatusLine().startsWith("头盔已连接，可以使用。");
    })) << StatusLine().toStdString();
    EXPECT_EQ(boxes_.Count(), 1u);
    const auto shells = adb_.RunsOf("shell");
    EXPECT_EQ(std::count_if(shells.begin(), shells.end(),
                            [](const test::FakeRun& run) {
                                return std::find(run.args.begin(), run.args.end(), "wlan0") !=
                                       run.args.end();
                            }),
              1);
    EXPECT_TRUE(WirelessButton()->isEnabled());
}

}  // namespace
}  // namespace lumo
