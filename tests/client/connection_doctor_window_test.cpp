// The main window with the connection doctor: a headset plugged in through umockdev, a fake adb
// that lists it as the test says, and a simulated control service.
#include <QApplication>
#include <QLabel>
#include <QCloseEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <vector>

#include "client/client_dlg.h"
#include "client/connection_status_bar.h"
#include "ui/dialog_template.h"
#include "client/pages/page_templates.h"
#include "client/pages/about_page.h"
#include "client/udev_rule.h"
#include "platform/process.h"
#include "platform/tcp_listener.h"
#include "platform/tcp_port_owner.h"
#include "tests/support/fake_tool.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_testbed.h"
#include "tests/support/wait.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/gui_thread.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const QString kConnected = "Lumo配置窗口 - 已连接";
const QString kNotConnected = "Lumo配置窗口 - 未连接";
const char* kSerial = "0123456789ABCDEF";

constexpr const char* kUnauthorized =
    "List of devices attached\n0123456789ABCDEF       unauthorized usb:1-1 transport_id:3\n\n";
constexpr const char* kReady =
    "List of devices attached\n"
    "0123456789ABCDEF       device usb:1-1 product:lumo model:Lumo_VR device:lumo transport_id:4\n\n";
constexpr const char* kNoPermission =
    "List of devices attached\n"
    "0123456789ABCDEF       no permissions (missing udev rules? user is in the plugdev group); "
    "see [http://developer.android.com/tools/device.html] usb:1-1 transport_id:1\n\n";

class DoctorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsbTestbed::InMockEnvironment()) << "run this program under umockdev-wrapper (ctest does)";
        ASSERT_TRUE(headset_.Start());
        options_.channel.port = headset_.Port();
        options_.channel.receiveTimeout = 2s;
        options_.appDirectory = adb_.AppDirectory();
        options_.pause = [](std::chrono::milliseconds) {};
        options_.textLanguage = 2;
        options_.udevRuleFolders = std::vector<std::string>{rules_.Path().string()};
        options_.pkexec = std::string();
        devices_ = (rules_.Path() / "adb-devices").string();
        ::setenv("LUMO_FAKE_DEVICES", devices_.c_str(), 1);
        List(kReady);
    }
    void TearDown() override {
        dlg_.reset();
        ui::ResumeGuiCalls();
    }
    // What the fake adb lists from now on.
    void List(const char* listing) { std::ofstream(devices_, std::ios::trunc) << listing; }
    void Open() {
        dlg_ = std::make_unique<CLumo_ClientDlg>(options_);
        dlg_->show();
        ASSERT_TRUE(test::WaitUntil([&] { return dlg_->Watcher().Listening(); }));
    }
    QString Status() const { return dlg_->StatusBar()->StatusLine()->text(); }
    bool WaitForStatus(const QString& start, std::chrono::milliseconds timeout = 10s) {
        return test::WaitUntil([&] { return Status().startsWith(start); }, timeout);
    }

    test::UsbTestbed testbed_;
    test::FakeAdbFolder adb_{"Lumo Companion"};
    test::TempDir rules_;
    std::string devices_;
    sim::HeadsetSimulator headset_;
    test::MessageBoxRecorder boxes_;
    ClientOptions options_;
    std::unique_ptr<CLumo_ClientDlg> dlg_;
};

TEST_F(DoctorWindowTest, AnUnauthorizedHeadsetConnectsByItselfOnceAllowed) {
    List(kUnauthorized);
    Open();
    EXPECT_EQ(Status(), "No headset found: connect the headset with a USB cable.");
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(WaitForStatus("Put on the headset and allow USB debugging."));
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    EXPECT_FALSE(dlg_->deviceConnected.load());
    EXPECT_TRUE(headset_.Requests().empty()) << "nothing is asked of a headset adb cannot reach";

    // The user taps "allow": no USB event comes, the client looks again by itself.
    const auto allowed = std::chrono::steady_clock::now();
    List(kReady);
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kConnected; }, 3s));
    EXPECT_LE(std::chrono::steady_clock::now() - allowed, 3s);
    EXPECT_TRUE(dlg_->deviceConnected.load());
    EXPECT_TRUE(WaitForStatus("The headset is connected and ready."));
    // The shell refused at the arrival, as adb does for an unauthorized device, without a box
    // (the status line said why); then prepared as an arrival is: the service restarted and
    // the port forwarded.
    EXPECT_EQ(adb_.RunsOf("shell").size(), 2u);
    EXPECT_EQ(adb_.RunsOf("forward").size(), 1u);
    EXPECT_EQ(headset_.Requests().size(), 1u) << "one about request tells the service answers";
    EXPECT_EQ(boxes_.Count(), 0u);
}

TEST_F(DoctorWindowTest, NoPermissionOffersTheRuleThroughPkexec) {
    List(kNoPermission);
    adb_.AddFakeProgram("pkexec");
    options_.pkexec = adb_.AppDirectory() + "pkexec";
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(WaitForStatus("This user may not open the headset: install the udev rule:"));
    EXPECT_TRUE(Status().contains("sudo cp ~/.local/share/lumo/udev/51-lumo-headset.rules /etc/udev/rules.d/\n"
                                  "sudo udevadm control --reload && sudo udevadm trigger"));
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    QPushButton* install = dlg_->StatusBar()->InstallRuleButton();
    ASSERT_TRUE(install->isVisible());
    EXPECT_EQ(install->text(), "Install rule");
    install->click();
    ASSERT_TRUE(WaitForStatus("The udev rule is installed"));
    std::vector<test::FakeRun> pkexec;
    for (const test::FakeRun& run : adb_.Runs()) {
        if (!run.args.empty() && run.args[0] == "pkexec") pkexec.push_back(run);
    }
    ASSERT_EQ(pkexec.size(), 1u);
    ASSERT_EQ(pkexec[0].args.size(), 6u);
    EXPECT_EQ(pkexec[0].args[1], "/bin/sh");
    EXPECT_EQ(pkexec[0].args[2], "-c");
    EXPECT_NE(pkexec[0].args[3].find("/etc/udev/rules.d/51-lumo-headset.rules"), std::string::npos);
    // The rule installed is the one shipped, byte for byte, handed over as an argument (the
    // fake records it escaped).
    std::ifstream shipped(LUMO_SOURCE_DIR "/packaging/51-lumo-headset.rules", std::ios::binary);
    const std::string rule((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(rule.empty());
    EXPECT_EQ(std::string(kShippedUdevRule), rule);
    std::string escaped;
    for (char c : rule) escaped += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(pkexec[0].args[5], escaped);

    // With the rule in place (or no pkexec) there is nothing to offer but the commands.
    std::ofstream(rules_.Path() / "51-lumo-headset.rules") << "rule";
    dlg_->StatusBar()->CheckAgainButton()->click();
    ASSERT_TRUE(test::WaitUntil([&] { return Status().startsWith("This user may not"); }));
    EXPECT_FALSE(install->isVisible());
}

TEST_F(DoctorWindowTest, APortHeldByAnotherProgramIsNamed) {
    // A second process of the test squats on the port the client uses.
    platform::TcpListener probe;
    ASSERT_TRUE(probe.Listen("127.0.0.1", 0));
    const uint16_t port = probe.Port();
    probe.Close();
    platform::SpawnRequest squat;
    squat.program = LUMO_BIN_DIR "/lumo-headset-sim";
    squat.argv = {"lumo-headset-sim", "--port", std::to_string(port), "--quiet"};
    squat.output = platform::ChildOutput::Null;
    auto squatter = platform::ChildProcess::Start(squat);
    ASSERT_NE(squatter, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return platform::FindTcpPortOwner(port).has_value(); }));
    options_.channel.port = port;
    const std::string refused = "adb: error: cannot bind listener: cannot bind to 127.0.0.1:" +
                                std::to_string(port) + ": Address already in use\n";
    ::setenv("LUMO_FAKE_FORWARD_OUTPUT", refused.c_str(), 1);
    ::setenv("LUMO_FAKE_FORWARD_EXIT", "1", 1);
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    const QString expected = QString("Port %1 is used by lumo-headset-sim (pid %2): close it.")
                                 .arg(port)
                                 .arg(squatter->Pid());
    EXPECT_TRUE(test::WaitUntil([&] { return Status() == expected; })) << Status().toStdString();
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    squatter->Terminate();
    squatter->Wait();
}

TEST_F(DoctorWindowTest, AMissingAdbIsSaid) {
    adb_.RemoveAdb();
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    EXPECT_TRUE(WaitForStatus("adb is missing or cannot run: install adb (Debian: apt install adb)."));
    ASSERT_EQ(boxes_.Count(), 1u);
    EXPECT_EQ(boxes_.Messages()[0].text, "Create adb server restart process failed!");
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    // Once adb is back, the button checks again at once and the headset is prepared.
    adb_.RestoreAdb();
    dlg_->StatusBar()->CheckAgainButton()->click();
    EXPECT_EQ(Status(), "Checking the headset...");
    EXPECT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kConnected; }));
}

// After an update from the system update tab, the headset's return says whether it took.
TEST_F(DoctorWindowTest, TheHeadsetsReturnAfterAnUpdateSaysWhatItRunsNow) {
    adb_.AddFakeProgram("Lumo_OTAUpdateClient");
    Open();
    const std::string first = testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(WaitForStatus("The headset is connected and ready."));
    ASSERT_EQ(dlg_->GetSystemVersion(), "LUMO_OS_1.4.2");
    struct Round {
        const char* what;
        const char* runsAfter;
        const char* said;
    };
    const Round rounds[] = {
        {"the update took", "LUMO_OS_1.4.3", "The headset was updated from LUMO_OS_1.4.2 to LUMO_OS_1.4.3."},
        {"the update did not take", "LUMO_OS_1.4.3", "The headset still runs LUMO_OS_1.4.3: the update did not take effect."},
    };
    std::string plugged = first;
    int port = 2;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        sim::HeadsetState state = headset_.State();
        state.system = round.runsAfter;
        headset_.SetState(state);
        // The OTA button runs the updater (a stand-in that ends at once) and waits for it.
        ui::Control<QPushButton>(dlg_->PageByTab(3), ids::kOtaUpdate)->click();
        // The headset restarts: it goes and comes back.
        testbed_.Pull(plugged);
        ASSERT_TRUE(WaitForStatus("No headset found"));
        plugged = testbed_.Plug("1-" + std::to_string(port++), "0955", "7100", kSerial);
        ASSERT_TRUE(WaitForStatus(round.said)) << Status().toStdString();
        EXPECT_EQ(ui::Control<QLabel>(dlg_->AboutPage(), ids::kSystemVersion)->text(), round.runsAfter)
            << "the about tab shows it without a restart";
    }
}

// While an updater runs, the window follows the headset as it goes and takes no input.
TEST_F(DoctorWindowTest, WhileAnUpdaterRunsTheWindowFollowsTheHeadsetAndTakesNoInput) {
    adb_.AddFakeProgram("Lumo_OTAUpdateClient");
    Open();
    const std::string plugged = testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(WaitForStatus("The headset is connected and ready."));
    ASSERT_EQ(dlg_->windowTitle(), kConnected);
    QTabBar* tabs = dlg_->TabControl()->tabBar();
    dlg_->TabControl()->setCurrentIndex(3);
    const auto updaterRuns = [&] {
        std::vector<test::FakeRun> runs;
        for (const test::FakeRun& run : adb_.Runs()) {
            if (run.args == std::vector<std::string>{"", "CurrentVersion=LUMO_OS_1.4.2"}) runs.push_back(run);
        }
        return runs;
    };
    // The updater stays until the steps below let it go; should they never come, the
    // watchdog does, and the test fails instead of hanging.
    adb_.Linger();
    const test::Watchdog watchdog([this] { adb_.Release(); });
    bool followed = false;
    QObject steps;
    QTimer::singleShot(0, &steps, [&] {
        const auto release = qScopeGuard([&] { adb_.Release(); });
        ASSERT_TRUE(test::WaitUntil([&] { return updaterRuns().size() == 1; }));
        testbed_.Pull(plugged);
        EXPECT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == kNotConnected; }));
        EXPECT_TRUE(WaitForStatus("No headset found"));
        EXPECT_FALSE(ui::FindControl(dlg_->PageByTab(3), ids::kOtaUpdate)->isEnabled());

        QTest::keyClick(tabs, Qt::Key_Escape);
        QTest::keyClick(tabs, Qt::Key_Return);
        QCloseEvent request;  // the close box, as the window system sends it
        QCoreApplication::sendEvent(dlg_->windowHandle(), &request);
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
        EXPECT_TRUE(dlg_->isVisible());
        EXPECT_EQ(dlg_->TabControl()->currentIndex(), 3);
        EXPECT_FALSE(updaterRuns()[0].ended);
        followed = true;
    });
    QTest::mouseClick(ui::Control<QPushButton>(dlg_->PageByTab(3), ids::kOtaUpdate), Qt::LeftButton);
    EXPECT_TRUE(followed);
    EXPECT_FALSE(watchdog.Fired());
    ASSERT_EQ(updaterRuns().size(), 1u);
    EXPECT_TRUE(updaterRuns()[0].ended);

    // Once it has ended, the window takes input again.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
    EXPECT_EQ(dlg_->TabControl()->currentIndex(), 0);
    QTest::keyClick(tabs, Qt::Key_Escape);
    EXPECT_FALSE(dlg_->isVisible());
}

// An adb of the test's own (a shell script): it lists the headset unauthorized, and while the
// file "hang" exists its listing blocks on the FIFO "gate" (a wedged adb server).
class HangingAdbTest : public DoctorWindowTest {
protected:
    void SetUp() override {
        DoctorWindowTest::SetUp();
        options_.recheckInterval = 50ms;
        ASSERT_EQ(::mkfifo(Work("gate").c_str(), 0600), 0);
        adb_.RemoveAdb();
        fs::create_directories(adb_.Path() / "adb");
        const fs::path script = adb_.Path() / "adb" / "adb";
        std::ofstream(script) << "#!/bin/sh\nW='" << rules_.Path().string() << "'\n" << R"(case "$1" in
  devices)
    if [ -e "$W/hang" ]; then : >"$W/hanging"; exec 3<"$W/gate"; fi
    printf 'List of devices attached\n0123456789ABCDEF       unauthorized usb:1-1 transport_id:3\n\n'
    : >"$W/listed" ;;
  *) echo "error: device unauthorized."; exit 1 ;;
esac
)";
        fs::permissions(script, fs::perms::owner_all);
    }
    void TearDown() override {
        Release();
        DoctorWindowTest::TearDown();
    }
    std::string Work(const char* name) const { return (rules_.Path() / name).string(); }
    // Lets a blocked listing go on.
    void Release() {
        fs::remove(Work("hang"));
        const int fd = ::open(Work("gate").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    // Plugs the headset in, waits for its diagnosis, and makes the next listing hang.
    std::string PlugAndHang() {
        const std::string headset = testbed_.Plug("1-1", "0955", "7100", kSerial);
        EXPECT_TRUE(WaitForStatus("Put on the headset and allow USB debugging."));
        std::ofstream(Work("hang")) << "";
        EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(Work("hanging")); }));
        return headset;
    }
};

TEST_F(HangingAdbTest, ClosingTheWindowEndsACheckAtOnce) {
    Open();
    PlugAndHang();
    const auto start = std::chrono::steady_clock::now();
    dlg_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a wedged adb held the closing window";
}

TEST_F(HangingAdbTest, ACheckThatBeganBeforeThePullSaysNothingOfIt) {
    Open();
    const std::string headset = PlugAndHang();
    testbed_.Pull(headset);
    ASSERT_TRUE(WaitForStatus("No headset found"));
    const uint64_t before = dlg_->DiagnosesReceived();
    Release();  // the check in progress ends with what adb listed before the pull
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->DiagnosesReceived() > before; }));
    QApplication::processEvents();
    EXPECT_TRUE(Status().startsWith("No headset found")) << Status().toStdString();
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
}

}  // namespace
}  // namespace lumo
