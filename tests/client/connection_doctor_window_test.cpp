// The main window with the connection doctor: a headset plugged in through umockdev, a fake adb
// that lists it as the test says, and a simulated control service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "client/client_dlg.h"
#include "client/connection_status_bar.h"
#include "client/pages/about_page.h"
#include "client/pages/page_dialog.h"
#include "client/pages/page_templates.h"
#include "client/udev_rule.h"
#include "platform/process.h"
#include "platform/tcp_listener.h"
#include "platform/tcp_port_owner.h"
#include "tests/support/adb_listings.h"
#include "tests/support/fake_settings.h"
#include "tests/support/fake_tool.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_testbed.h"
#include "tests/support/wait.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/dialog_template.h"
#include "ui/gui_thread.h"
#include "ui/translation.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The window's titles in the language the test installs.
QString Connected() {
    return CLumo_ClientDlg::TitleFor(true);
}
QString NotConnected() {
    return CLumo_ClientDlg::TitleFor(false);
}
const char* kSerial = "0123456789ABCDEF";

constexpr const char* kUnauthorized =
    "List of devices attached\n0123456789ABCDEF       unauthorized usb:1-1 transport_id:3\n\n";
constexpr const char* kReady =
    "List of devices attached\n"
    "0123456789ABCDEF       device usb:1-1 product:lumo model:Lumo_VR device:lumo "
    "transport_id:4\n\n";
constexpr const char* kNoPermission =
    "List of devices attached\n"
    "0123456789ABCDEF       no permissions (missing udev rules? user is in the plugdev group); "
    "see [http://developer.android.com/tools/device.html] usb:1-1 transport_id:1\n\n";

class DoctorWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsbTestbed::InMockEnvironment())
            << "run this program under umockdev-wrapper (ctest does)";
        ASSERT_TRUE(headset_.Start());
        options_.channel.port = headset_.Port();
        options_.channel.receiveTimeout = 2s;
        options_.appDirectory = adb_.AppDirectory();
        options_.pause = [](std::chrono::milliseconds) {};
        // The status line's texts are checked in English.
        ui::InstallTranslations(platform::TextLanguage::English, QStringLiteral("lumo_client"));
        options_.udevRuleFolders = std::vector<std::string>{rules_.Path().string()};
        options_.pkexec = std::string();
        devices_ = (rules_.Path() / "adb-devices").string();
        ::setenv("LUMO_FAKE_DEVICES", devices_.c_str(), 1);
        List(kReady);
    }
    void TearDown() override {
        ReleasePauses();
        dlg_.reset();
        ui::ResumeGuiCalls();
        ui::InstallTranslations(platform::TextLanguage::SimplifiedChinese,
                                QStringLiteral("lumo_client"));
    }
    // What the fake adb lists from now on.
    void List(const char* listing) { std::ofstream(devices_, std::ios::trunc) << listing; }
    void Open() {
        dlg_ = std::make_unique<CLumo_ClientDlg>(options_);
        dlg_->show();
        ASSERT_TRUE(test::WaitUntil([&] { return dlg_->Watcher().Listening(); }));
    }
    QString Status() const { return dlg_->StatusBar()->StatusLine()->text(); }
    // Every adb pause (the arrival's first) waits until ReleasePauses; the teardown releases
    // them too, so a failed test never leaves the connection's thread waiting.
    void HoldPauses() {
        options_.pause = [this](std::chrono::milliseconds) {
            std::unique_lock lock(gate_);
            gateChanged_.wait(lock, [&] { return gateOpen_; });
        };
        gateOpen_ = false;
    }
    void ReleasePauses() {
        {
            std::lock_guard lock(gate_);
            gateOpen_ = true;
        }
        gateChanged_.notify_all();
    }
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
    std::mutex gate_;
    std::condition_variable gateChanged_;
    bool gateOpen_ = true;
};

TEST_F(DoctorWindowTest, AnUnauthorizedHeadsetConnectsByItselfOnceAllowed) {
    List(kUnauthorized);
    Open();
    EXPECT_EQ(Status(), "No headset found: connect the headset with a USB cable.");
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(WaitForStatus("Put on the headset and allow USB debugging."));
    EXPECT_EQ(dlg_->windowTitle(), NotConnected());
    EXPECT_FALSE(dlg_->deviceConnected.load());
    EXPECT_TRUE(headset_.Requests().empty()) << "nothing is asked of a headset adb cannot reach";

    // The user taps "allow": no USB event comes, the client looks again by itself.
    const auto allowed = std::chrono::steady_clock::now();
    List(kReady);
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }, 3s));
    EXPECT_LE(std::chrono::steady_clock::now() - allowed, 3s);
    EXPECT_TRUE(dlg_->deviceConnected.load());
    EXPECT_TRUE(WaitForStatus("The headset is connected and ready."));
    // Nothing was asked of adb but its list while debugging was not allowed, and no box came
    // (the status line said why); then prepared as an arrival is: the service restarted and
    // the port forwarded.
    EXPECT_EQ(adb_.RunsOf("shell").size(), 1u);
    EXPECT_EQ(adb_.RunsOf("forward").size(), 1u);
    EXPECT_EQ(headset_.Requests().size(), 1u) << "one about request tells the service answers";
    EXPECT_EQ(boxes_.Count(), 0u);
}

TEST_F(DoctorWindowTest, NoPermissionOffersTheRuleThroughPkexecThenAsksForARePlug) {
    List(kNoPermission);
    adb_.AddFakeProgram("pkexec");
    options_.pkexec = adb_.AppDirectory() + "pkexec";
    Open();
    const std::string headset = testbed_.Plug("1-1", "0955", "7100", kSerial);
    // With pkexec there: the button, and no commands to copy.
    ASSERT_TRUE(WaitForStatus("This user may not open the headset"));
    EXPECT_EQ(Status(),
              "This user may not open the headset: press Install rule to install the udev rule.");
    EXPECT_EQ(dlg_->windowTitle(), NotConnected());
    QPushButton* install = dlg_->StatusBar()->InstallRuleButton();
    ASSERT_TRUE(install->isVisible());
    EXPECT_EQ(install->text(), "Install rule");
    install->click();
    const QString replug = "The udev rule is installed: plug the headset out and in again.";
    ASSERT_TRUE(WaitForStatus(replug));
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
    const std::string rule((std::istreambuf_iterator<char>(shipped)),
                           std::istreambuf_iterator<char>());
    ASSERT_FALSE(rule.empty());
    EXPECT_EQ(std::string(kShippedUdevRule), rule);
    std::string escaped;
    for (char c : rule)
        escaped += c == '\n'   ? std::string("\\n")
                   : c == '\\' ? std::string("\\\\")
                               : std::string(1, c);
    EXPECT_EQ(pkexec[0].args[5], escaped);

    // adb keeps refusing until the headset is plugged in again: the line keeps asking for
    // that, through the client's own re-checks and the user's.
    const size_t listings = adb_.RunsOf("devices").size();
    ASSERT_TRUE(test::WaitUntil([&] { return adb_.RunsOf("devices").size() >= listings + 2; }));
    EXPECT_EQ(Status(), replug);
    dlg_->StatusBar()->CheckAgainButton()->click();
    ASSERT_TRUE(
        test::WaitUntil([&] { return dlg_->StatusBar()->CheckAgainButton()->isEnabled(); }));
    EXPECT_EQ(Status(), replug);
    EXPECT_FALSE(install->isVisible());
    // The re-plug: adb lets the headset in.
    List(kReady);
    testbed_.Pull(headset);
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    EXPECT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
}

TEST_F(DoctorWindowTest, WithoutPkexecTheCommandsNameTheShippedRule) {
    // An installed layout: <prefix>/lib/lumo/ holds the programs, <prefix>/share/lumo/udev the
    // rule.
    test::TempDir prefix;
    const fs::path app = prefix.Path() / "lib" / "lumo";
    fs::create_directories(app / "adb");
    fs::create_symlink(test::FakeToolPath(), app / "adb" / "adb");
    const fs::path rule = prefix.Path() / "share" / "lumo" / "udev" / "51-lumo-headset.rules";
    fs::create_directories(rule.parent_path());
    std::ofstream(rule) << kShippedUdevRule;
    options_.appDirectory = app.string() + "/";
    List(kNoPermission);
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(WaitForStatus("This user may not open the headset: install the udev rule:"));
    EXPECT_EQ(Status().toStdString(),
              "This user may not open the headset: install the udev rule:\n"
              "sudo cp '" +
                  fs::canonical(rule).string() +
                  "' /etc/udev/rules.d/\n"
                  "sudo udevadm control --reload && sudo udevadm trigger");
    EXPECT_FALSE(dlg_->StatusBar()->InstallRuleButton()->isVisible());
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
    const std::string refused =
        "adb: error: cannot bind listener: cannot bind to 127.0.0.1:" + std::to_string(port) +
        ": Address already in use\n";
    ::setenv("LUMO_FAKE_FORWARD_OUTPUT", refused.c_str(), 1);
    ::setenv("LUMO_FAKE_FORWARD_EXIT", "1", 1);
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    const QString expected = QString("Port %1 is used by lumo-headset-sim (pid %2): close it.")
                                 .arg(port)
                                 .arg(squatter->Pid());
    EXPECT_TRUE(test::WaitUntil([&] { return Status() == expected; })) << Status().toStdString();
    EXPECT_EQ(dlg_->windowTitle(), NotConnected());
    squatter->Terminate();
    squatter->Wait();
}

TEST_F(DoctorWindowTest, AMissingAdbIsSaid) {
    adb_.RemoveAdb();
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    EXPECT_TRUE(
        WaitForStatus("adb is missing or cannot run: install adb (Debian: apt install adb)."));
    ASSERT_EQ(boxes_.Count(), 1u);
    EXPECT_EQ(boxes_.Messages()[0].text, "Create adb server restart process failed!");
    EXPECT_EQ(dlg_->windowTitle(), NotConnected());
    // Once adb is back, the button checks again at once and the headset is prepared.
    adb_.RestoreAdb();
    dlg_->StatusBar()->CheckAgainButton()->click();
    EXPECT_EQ(Status(), "Checking the headset...");
    EXPECT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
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
        {"the update took", "LUMO_OS_1.4.3",
         "The headset was updated from LUMO_OS_1.4.2 to LUMO_OS_1.4.3."},
        {"the update did not take", "LUMO_OS_1.4.3",
         "The headset still runs LUMO_OS_1.4.3: the update did not take effect."},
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
        EXPECT_EQ(ui::Control<QLabel>(dlg_->AboutPage(), ids::kSystemVersion)->text(),
                  round.runsAfter)
            << "the about tab shows it without a restart";
    }
}

TEST_F(DoctorWindowTest, APhoneBesideTheHeadsetIsNeverNamed) {
    List(test::adb_listings::kPhoneAndHeadset);
    Open();
    testbed_.Plug("1-2", "0955", "7100", kSerial);
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
    EXPECT_TRUE(WaitForStatus("The headset is connected and ready."));
    EXPECT_EQ(boxes_.Count(), 0u);
    for (const char* command : {"shell", "forward"}) {
        const auto runs = adb_.RunsOf(command);
        ASSERT_EQ(runs.size(), 1u) << command;
        EXPECT_EQ(std::vector<std::string>(runs[0].args.begin() + 1, runs[0].args.begin() + 3),
                  (std::vector<std::string>{"-s", "usb:1-2"}));
    }
    for (const test::FakeRun& run : adb_.Runs()) {
        for (const std::string& arg : run.args) {
            EXPECT_EQ(arg.find("usb:1-1"), std::string::npos);
            EXPECT_EQ(arg.find("R58M12ABCDE"), std::string::npos);
        }
    }
}

// adb's listing is not ours: whatever it calls the headset's port reaches adb as the one
// argument after "-s", and nothing in it runs.
TEST_F(DoctorWindowTest, WhateverAdbCallsTheHeadsetsPortIsOneArgumentThatRunsNothing) {
    const std::string port = "usb:$(touch${IFS}pwned)\"x;`touch${IFS}pwned`";
    const std::string listing =
        "List of devices attached\n"
        "R58M12ABCDE            device usb:1-1 product:beyond1 transport_id:7\n"
        "0123456789ABCDEF       device " +
        port + " product:lumo transport_id:8\n\n";
    List(listing.c_str());
    Open();
    testbed_.Plug("1-2", "0955", "7100", kSerial);
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }))
        << Status().toStdString();
    for (const char* command : {"shell", "forward"}) {
        const auto runs = adb_.RunsOf(command);
        ASSERT_EQ(runs.size(), 1u) << command;
        ASSERT_GE(runs[0].args.size(), 4u);
        EXPECT_EQ(runs[0].args[1], "-s");
        EXPECT_EQ(runs[0].args[2], port);
        EXPECT_EQ(runs[0].args[3], command);
    }
    EXPECT_EQ(adb_.Runs().size(), 3u) << "the listing, the shell, the forward: nothing else ran";
    EXPECT_FALSE(fs::exists(adb_.Path() / "adb" / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(DoctorWindowTest, FromTheArrivalOnTheLineSaysTheHeadsetIsBeingPrepared) {
    HoldPauses();
    Open();
    EXPECT_TRUE(Status().startsWith("No headset found"));
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    // The arrival's 3 s pause is still under way.
    EXPECT_TRUE(WaitForStatus("Headset found: preparing it...", 1s)) << Status().toStdString();
    EXPECT_EQ(dlg_->windowTitle(), NotConnected());
    EXPECT_FALSE(dlg_->StatusBar()->CheckAgainButton()->isEnabled())
        << "nothing to check while it is prepared";
    ReleasePauses();
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
    EXPECT_TRUE(dlg_->StatusBar()->CheckAgainButton()->isEnabled());
}

TEST_F(DoctorWindowTest, EnterBelowTheTabsPressesTheButtonAndNeverClosesTheWindow) {
    List(kNoPermission);
    adb_.AddFakeProgram("pkexec");
    options_.pkexec = adb_.AppDirectory() + "pkexec";
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    QPushButton* install = dlg_->StatusBar()->InstallRuleButton();
    ASSERT_TRUE(test::WaitUntil([&] { return install->isVisible(); }));
    QPushButton* checkAgain = dlg_->StatusBar()->CheckAgainButton();
    QLabel* line = dlg_->StatusBar()->StatusLine();

    const size_t listings = adb_.RunsOf("devices").size();
    checkAgain->setFocus();
    QTest::keyClick(checkAgain, Qt::Key_Return);
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_EQ(dlg_->result(), QDialog::Rejected) << "not accepted";
    EXPECT_TRUE(test::WaitUntil([&] { return adb_.RunsOf("devices").size() > listings; }))
        << "Enter pressed it";
    // The button waits while the check runs; the focus stays below the tabs, so a second Enter
    // does not reach the window either.
    ASSERT_NE(dlg_->focusWidget(), nullptr);
    EXPECT_TRUE(dlg_->StatusBar()->isAncestorOf(dlg_->focusWidget()));
    QTest::keyClick(dlg_->focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(dlg_->isVisible());
    ASSERT_TRUE(test::WaitUntil([&] { return checkAgain->isEnabled(); }));

    install->setFocus();
    QTest::keyClick(install, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_TRUE(test::WaitUntil([&] {
        for (const test::FakeRun& run : adb_.Runs()) {
            if (!run.args.empty() && run.args[0] == "pkexec") return true;
        }
        return false;
    })) << "Enter pressed it";

    line->setFocus();
    for (const int key : {Qt::Key_Return, Qt::Key_Escape}) {
        QTest::keyClick(line, static_cast<Qt::Key>(key));
        EXPECT_TRUE(dlg_->isVisible());
    }
    // From the tab strip Enter still ends the window.
    dlg_->TabControl()->tabBar()->setFocus();
    QTest::keyClick(dlg_->TabControl()->tabBar(), Qt::Key_Return);
    EXPECT_FALSE(dlg_->isVisible());
    EXPECT_EQ(dlg_->result(), QDialog::Accepted);
}

// A pkexec of the test's own that waits (for the administrator's password, say) until the
// test lets it end, and then reports `exitCode`.
class WaitingPkexec {
  public:
    WaitingPkexec(const fs::path& folder, int exitCode)
        : fifo_(folder / "pkexec-gate"), started_(folder / "pkexec-started") {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        path_ = folder / "pkexec";
        std::ofstream(path_) << "#!/bin/sh\n: >'" << started_.string() << "'\nread x <'"
                             << fifo_.string() << "'\nexit " << exitCode << "\n";
        fs::permissions(path_, fs::perms::owner_all);
    }
    ~WaitingPkexec() { Release(); }
    std::string Path() const { return path_.string(); }
    bool Started() const { return fs::exists(started_); }
    // Ends the wait: the writer's open waits for the script's own, then the script reads the end.
    void Release() {
        if (released_ || !Started()) return;
        released_ = true;
        std::thread([fifo = fifo_] {
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            if (fd >= 0) ::close(fd);
        }).join();
    }

  private:
    fs::path fifo_;
    fs::path started_;
    fs::path path_;
    bool released_ = false;
};

TEST_F(DoctorWindowTest, EnterOnTheRuleButtonLeavesTheFocusBelowTheTabs) {
    List(kNoPermission);
    // No re-check of its own comes to redraw the line meanwhile.
    options_.recheckInterval = std::chrono::hours(1);
    WaitingPkexec pkexec(rules_.Path(), 1);
    options_.pkexec = pkexec.Path();
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    QPushButton* install = dlg_->StatusBar()->InstallRuleButton();
    ASSERT_TRUE(test::WaitUntil([&] { return install->isVisible() && install->isEnabled(); }));
    install->setFocus();
    QTest::keyClick(install, Qt::Key_Return);
    ASSERT_TRUE(test::WaitUntil([&] { return pkexec.Started(); })) << "Enter pressed it";
    EXPECT_FALSE(install->isEnabled()) << "it waits for pkexec";
    // The button that had the focus waits: the focus stays below the tabs, where Enter
    // closes nothing.
    QWidget* focus = dlg_->focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(dlg_->StatusBar()->isAncestorOf(focus)) << focus->metaObject()->className();
    QTest::keyClick(focus, Qt::Key_Return);
    EXPECT_TRUE(dlg_->isVisible());
    EXPECT_NE(dlg_->result(), QDialog::Accepted);
    // The password prompt is cancelled while adb still refuses the headset: the line says so
    // and the button is offered again.
    pkexec.Release();
    ASSERT_TRUE(test::WaitUntil([&] { return install->isEnabled(); }));
    EXPECT_EQ(Status(), "The udev rule was not installed.");
    EXPECT_TRUE(install->isVisible());
}

// The user pressed "check again" and went to another window; the headset arrives meanwhile.
// The button waits while the headset is prepared, and the window's focus stays below the
// tabs: back in the window, Enter closes nothing.
TEST_F(DoctorWindowTest, AButtonThatWaitsWhileTheWindowIsInactiveKeepsItsFocusBelowTheTabs) {
    HoldPauses();
    Open();
    QPushButton* checkAgain = dlg_->StatusBar()->CheckAgainButton();
    dlg_->activateWindow();
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->isActiveWindow(); }));
    checkAgain->setFocus();
    ASSERT_EQ(dlg_->focusWidget(), checkAgain);

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(test::WaitUntil([&] { return other.isActiveWindow() && !dlg_->isActiveWindow(); }));
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    const bool waited = test::WaitUntil([&] { return !checkAgain->isEnabled(); });
    QWidget* focus = dlg_->focusWidget();
    ReleasePauses();
    ASSERT_TRUE(waited);
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(dlg_->StatusBar()->isAncestorOf(focus)) << focus->metaObject()->className();

    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
    other.hide();
    dlg_->activateWindow();
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->isActiveWindow(); }));
    ASSERT_NE(dlg_->focusWidget(), nullptr);
    QTest::keyClick(dlg_->focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(dlg_->isVisible());
}

// What pkexec reports is told on the line only while the headset still waits for the rule:
// the line never contradicts the title.
TEST_F(DoctorWindowTest, ARuleInstallThatEndsAfterTheHeadsetConnectedLeavesTheLineToTheConnection) {
    List(kNoPermission);
    WaitingPkexec pkexec(rules_.Path(), 1);
    options_.pkexec = pkexec.Path();
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    QPushButton* install = dlg_->StatusBar()->InstallRuleButton();
    ASSERT_TRUE(test::WaitUntil([&] { return install->isVisible() && install->isEnabled(); }));
    install->click();
    ASSERT_TRUE(test::WaitUntil([&] { return pkexec.Started(); }));
    // Meanwhile the rule came by other means (the user copied it): the headset connects.
    List(kReady);
    dlg_->StatusBar()->CheckAgainButton()->click();
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
    // The password prompt is then cancelled.
    pkexec.Release();
    ASSERT_TRUE(test::WaitUntil([&] { return install->isEnabled(); }));
    QApplication::processEvents();
    EXPECT_EQ(dlg_->windowTitle(), Connected());
    EXPECT_TRUE(dlg_->deviceConnected.load());
    EXPECT_EQ(Status(), "The headset is connected and ready.");
    EXPECT_FALSE(install->isVisible());
    EXPECT_TRUE(dlg_->StatusBar()->CheckAgainButton()->isEnabled());
}

TEST_F(DoctorWindowTest, AServiceThatStopsIsNotConnectedAfterItsBoxAndFollowedBack) {
    options_.recheckInterval = 50ms;
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
    // The about page asks on the GUI thread; the Wi-Fi list is read by a worker thread.
    struct Trigger {
        const char* what;
        int tab;
        int button;
    };
    const Trigger triggers[] = {{"about refresh", 4, ids::kAboutRefresh},
                                {"Wi-Fi refresh", 0, ids::kWifiRefresh}};
    QLabel* version = ui::Control<QLabel>(dlg_->AboutPage(), ids::kSystemVersion);
    size_t boxes = 0;
    for (const Trigger& trigger : triggers) {
        SCOPED_TRACE(trigger.what);
        dlg_->TabControl()->setCurrentIndex(trigger.tab);
        ASSERT_TRUE(
            test::WaitUntil([&] { return dlg_->StatusBar()->CheckAgainButton()->isEnabled(); }));
        // The Wi-Fi list is refreshed once the switch is on.
        if (trigger.tab == 0)
            QTest::keyClick(ui::Control<QSlider>(dlg_->PageByTab(0), ids::kWifiSwitch),
                            Qt::Key_Right);
        CPageDialog* page = dlg_->PageByTab(trigger.tab);
        QPushButton* button = ui::Control<QPushButton>(page, trigger.button);
        // Its own refresh is over before the service stops.
        ASSERT_TRUE(
            test::WaitUntil([&] { return button->isEnabled() && page->RunningWorkers() == 0; }));
        const uint16_t port = headset_.Port();
        headset_.Stop();
        QString titleAtBox;
        boxes_.WhileShown(
            [&](const test::MessageBoxRecorder::Shown&) { titleAtBox = dlg_->windowTitle(); });
        button->click();
        ASSERT_TRUE(test::WaitUntil([&] { return boxes_.Count() == boxes + 1; }));
        EXPECT_TRUE(
            boxes_.Messages()[boxes].text.startsWith("Connect server failed with error 10061"))
            << boxes_.Messages()[boxes].text.toStdString();
        ++boxes;
        EXPECT_EQ(titleAtBox, Connected()) << "the specified box comes first";
        ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == NotConnected(); }));
        EXPECT_FALSE(dlg_->deviceConnected.load());
        EXPECT_TRUE(WaitForStatus("The headset's control service does not answer"));

        // The service comes back: the client notices by itself, and the about tab asks again.
        dlg_->TabControl()->setCurrentIndex(4);
        version->clear();
        ASSERT_TRUE(headset_.Start(port));
        ASSERT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
        EXPECT_TRUE(test::WaitUntil([&] { return version->text() == "LUMO_OS_1.4.2"; }));
        EXPECT_EQ(boxes_.Count(), boxes);
    }
}

// While an updater runs, the window follows the headset as it goes and comes back and takes no
// input; once the updater has ended, the line says what the update did.
TEST_F(DoctorWindowTest, WhileAnUpdaterRunsTheWindowFollowsTheHeadsetAndTakesNoInput) {
    adb_.AddFakeProgram("Lumo_OTAUpdateClient");
    Open();
    const std::string plugged = testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(WaitForStatus("The headset is connected and ready."));
    ASSERT_EQ(dlg_->windowTitle(), Connected());
    QTabBar* tabs = dlg_->TabControl()->tabBar();
    dlg_->TabControl()->setCurrentIndex(3);
    const auto updaterRuns = [&] {
        std::vector<test::FakeRun> runs;
        for (const test::FakeRun& run : adb_.Runs()) {
            if (run.args == std::vector<std::string>{"", "CurrentVersion=LUMO_OS_1.4.2"})
                runs.push_back(run);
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
        // Only the updater lingers: adb answers at once again.
        test::ClearSetting("LUMO_FAKE_BEHAVIOUR");
        testbed_.Pull(plugged);
        EXPECT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == NotConnected(); }));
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

        // The headset comes back with the new system while the updater is still open: it
        // connects, but what the update did is said only once the updater says it installed.
        sim::HeadsetState state = headset_.State();
        state.system = "LUMO_OS_1.4.3";
        headset_.SetState(state);
        testbed_.Plug("1-2", "0955", "7100", kSerial);
        EXPECT_TRUE(test::WaitUntil([&] { return dlg_->windowTitle() == Connected(); }));
        EXPECT_TRUE(WaitForStatus("The headset is connected and ready."));
        followed = true;
    });
    QTest::mouseClick(ui::Control<QPushButton>(dlg_->PageByTab(3), ids::kOtaUpdate),
                      Qt::LeftButton);
    EXPECT_TRUE(followed);
    EXPECT_FALSE(watchdog.Fired());
    ASSERT_EQ(updaterRuns().size(), 1u);
    EXPECT_TRUE(updaterRuns()[0].ended);
    EXPECT_TRUE(WaitForStatus("The headset was updated from LUMO_OS_1.4.2 to LUMO_OS_1.4.3."))
        << Status().toStdString();

    // Once it has ended, the window takes input again.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
    EXPECT_EQ(dlg_->TabControl()->currentIndex(), 0);
    QTest::keyClick(tabs, Qt::Key_Escape);
    EXPECT_FALSE(dlg_->isVisible());
}

// An adb of the test's own (a shell script): it lists the headset unauthorized, and while the
// file "hang" exists its listing blocks on the FIFO "gate" (a wedged adb server); with the
// file "mute" too, it closes its output first.
class HangingAdbTest : public DoctorWindowTest {
  protected:
    void SetUp() override {
        DoctorWindowTest::SetUp();
        options_.recheckInterval = 50ms;
        ASSERT_EQ(::mkfifo(Work("gate").c_str(), 0600), 0);
        adb_.RemoveAdb();
        fs::create_directories(adb_.Path() / "adb");
        const fs::path script = adb_.Path() / "adb" / "adb";
        std::ofstream(script) << "#!/bin/sh\nW='" << rules_.Path().string() << "'\n"
                              << R"(case "$1" in
  devices)
    if [ -e "$W/hang" ]; then
      : >"$W/hanging"
      # Muted: its output ends while it hangs on.
      if [ -e "$W/mute" ]; then exec >/dev/null 2>&1; fi
      exec 3<"$W/gate"
    fi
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
    std::string PlugAndHang(bool mute = false) {
        const std::string headset = testbed_.Plug("1-1", "0955", "7100", kSerial);
        EXPECT_TRUE(WaitForStatus("Put on the headset and allow USB debugging."));
        if (mute) std::ofstream(Work("mute")) << "";
        std::ofstream(Work("hang")) << "";
        EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(Work("hanging")); }));
        return headset;
    }
};

// A shell that takes every line and never answers: closing the window during the service
// restart is not held by its reads, and the start broadcast still follows the stop.
TEST_F(DoctorWindowTest, ClosingDuringASilentRestartEndsSoonAndStillSendsTheStart) {
    adb_.RemoveAdb();
    fs::create_directories(adb_.Path() / "adb");
    const fs::path script = adb_.Path() / "adb" / "adb";
    const std::string input = (rules_.Path() / "shell-input").string();
    std::ofstream(script) << "#!/bin/sh\n"
                          << R"(case "$1" in
  devices) printf 'List of devices attached\n0123456789ABCDEF       device usb:1-1 transport_id:3\n\n' ;;
  shell) exec cat >)"
                          << "'" << input << "'"
                          << R"( ;;
esac
)";
    fs::permissions(script, fs::perms::owner_all);
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    // The stop broadcast is in; its answer never comes.
    ASSERT_TRUE(test::WaitUntil([&] {
        std::ifstream in(input);
        return std::string(std::istreambuf_iterator<char>(in), {}).find("NotifyServiceStop") !=
               std::string::npos;
    }));
    const auto start = std::chrono::steady_clock::now();
    dlg_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s)
        << "the silent shell held the closing window";
    std::ifstream in(input);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "adb shell am broadcast -a NotifyServiceStop \r\n"
              "adb shell am broadcast -a NotifyServiceStart \r\n");
}

TEST_F(HangingAdbTest, ClosingTheWindowEndsACheckAtOnce) {
    for (const bool mute : {false, true}) {
        SCOPED_TRACE(mute ? "its output ended" : "its output open");
        Open();
        const std::string headset = PlugAndHang(mute);
        const auto start = std::chrono::steady_clock::now();
        dlg_.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s)
            << "a wedged adb held the closing window";
        Release();
        fs::remove(Work("hanging"));
        testbed_.Pull(headset);
    }
}

TEST_F(HangingAdbTest, APullCutsAHangingCheckShort) {
    for (const bool mute : {false, true}) {
        SCOPED_TRACE(mute ? "its output ended" : "its output open");
        Open();
        const std::string headset = PlugAndHang(mute);
        testbed_.Pull(headset);
        // Shown while adb still hangs: the pull does not wait for the check it makes pointless.
        ASSERT_TRUE(WaitForStatus("No headset found", 2s)) << Status().toStdString();
        EXPECT_TRUE(fs::exists(Work("hang")));
        EXPECT_EQ(dlg_->windowTitle(), NotConnected());
        dlg_.reset();
        Release();
        fs::remove(Work("hanging"));
    }
}

}  // namespace
}  // namespace lumo
