#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTabWidget>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "client/client_dlg.h"
#include "client/connection_status_bar.h"
#include "client/pages/about_page.h"
#include "client/pages/page_templates.h"
#include "tests/support/fake_tool.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/usb_testbed.h"
#include "tests/support/wait.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/dialog_template.h"
#include "ui/gui_thread.h"
#include "ui/translation.h"

namespace lumo {
namespace test {

using Calls = std::vector<std::pair<int, bool>>;

// Stands between the main window and its pages: records which listener (by list index)
// was told what, then passes the call on.
class ListenerSpy {
  public:
    void Install(CLumo_ClientDlg& dlg) {
        std::vector<CConnectionListener*>& listeners = dlg.listeners_;
        for (size_t i = 0; i < listeners.size(); ++i) {
            proxies_.push_back(std::make_unique<Proxy>(this, static_cast<int>(i), listeners[i]));
            listeners[i] = proxies_.back().get();
        }
    }
    Calls Recorded() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    static Calls Everyone(bool connected) {
        Calls calls;
        for (int i = 0; i < CLumo_ClientDlg::kTabCount; ++i) calls.emplace_back(i, connected);
        return calls;
    }

  private:
    struct Proxy : CConnectionListener {
        Proxy(ListenerSpy* spy, int index, CConnectionListener* page)
            : spy(spy), index(index), page(page) {}
        void OnConnectionChanged(bool connected) override {
            EXPECT_TRUE(ui::IsGuiThread()) << "pages are told on the GUI thread";
            {
                std::lock_guard lock(spy->mutex_);
                spy->calls_.emplace_back(index, connected);
            }
            page->OnConnectionChanged(connected);
        }
        ListenerSpy* spy;
        int index;
        CConnectionListener* page;
    };
    mutable std::mutex mutex_;
    Calls calls_;
    std::vector<std::unique_ptr<Proxy>> proxies_;
};

}  // namespace test

namespace {

using test::Calls;
using test::ListenerSpy;

using namespace std::chrono_literals;
using Pauses = std::vector<std::chrono::milliseconds>;

const QString kConnected = "Lumo配置窗口 - 已连接";
const QString kNotConnected = "Lumo配置窗口 - 未连接";
const char* kSerial = "0123456789ABCDEF";

class ConnectionLifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsbTestbed::InMockEnvironment())
            << "run this program under umockdev-wrapper (ctest does)";
        ASSERT_TRUE(headset_.Start());
        options_.channel.port = headset_.Port();
        options_.channel.receiveTimeout = 2s;
        options_.appDirectory = adb_.AppDirectory();
        options_.pause = [this](std::chrono::milliseconds duration) {
            std::lock_guard lock(mutex_);
            pauses_.push_back(duration);
            connectedDuringPauses_.push_back(dlg_ != nullptr && dlg_->deviceConnected.load());
            if (onPause_) onPause_(pauses_.size());
        };
    }
    void TearDown() override {
        dlg_.reset();
        ui::ResumeGuiCalls();
    }

    // Builds and shows the window, and waits until its watcher follows USB.
    void Open() {
        dlg_ = std::make_unique<CLumo_ClientDlg>(options_);
        spy_.Install(*dlg_);
        dlg_->show();
        ASSERT_TRUE(test::WaitUntil([&] { return dlg_->Watcher().Listening(); }));
    }
    bool WaitForTitle(const QString& title) {
        return test::WaitUntil([&] { return dlg_->windowTitle() == title; });
    }
    // Waits until the forward that ends a preparation has run `count` times.
    bool WaitForForwards(size_t count) {
        return test::WaitUntil([&] {
            const auto runs = adb_.RunsOf("forward");
            return runs.size() >= count && runs.back().ended;
        });
    }
    Pauses RecordedPauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    test::UsbTestbed testbed_;
    test::FakeAdbFolder adb_{"Lumo Companion"};
    sim::HeadsetSimulator headset_;
    test::MessageBoxRecorder boxes_;
    ClientOptions options_;
    ListenerSpy spy_;
    std::unique_ptr<CLumo_ClientDlg> dlg_;
    std::mutex mutex_;
    Pauses pauses_;
    std::vector<bool> connectedDuringPauses_;
    std::function<void(size_t)> onPause_;
};

TEST_F(ConnectionLifecycleTest, PluggingInPreparesTheHeadsetAndPullingItOutDisconnects) {
    Open();
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    const std::string headset = testbed_.Plug("1-1", "0955", "7100", kSerial);

    ASSERT_TRUE(WaitForTitle(kConnected));
    EXPECT_TRUE(dlg_->deviceConnected.load());
    EXPECT_EQ(spy_.Recorded(), ListenerSpy::Everyone(true));
    // 3 s before the restart, 3 s after each broadcast; nothing changed meanwhile.
    EXPECT_EQ(RecordedPauses(), (Pauses{3000ms, 3000ms, 3000ms}));
    EXPECT_EQ(connectedDuringPauses_, (std::vector<bool>{false, false, false}));
    const auto shells = adb_.RunsOf("shell");
    ASSERT_EQ(shells.size(), 1u);
    EXPECT_EQ(shells[0].args, (std::vector<std::string>{adb_.AppDirectory() + "adb/adb", "shell"}));
    EXPECT_EQ(shells[0].cwd, adb_.AppDirectory() + "adb");
    EXPECT_EQ(shells[0].stdinBytes,
              "adb shell am broadcast -a NotifyServiceStop \\r\\n"
              "adb shell am broadcast -a NotifyServiceStart \\r\\n");
    ASSERT_TRUE(WaitForForwards(1));
    EXPECT_EQ(adb_.RunsOf("forward")[0].args,
              (std::vector<std::string>{"adb", "forward", "tcp:12580", "tcp:10086"}));
    EXPECT_EQ(boxes_.Count(), 0u);

    testbed_.Pull(headset);
    ASSERT_TRUE(WaitForTitle(kNotConnected));
    EXPECT_FALSE(dlg_->deviceConnected.load());
    Calls expected = ListenerSpy::Everyone(true);
    for (const auto& call : ListenerSpy::Everyone(false)) expected.push_back(call);
    EXPECT_EQ(spy_.Recorded(), expected);
    // adb's list (which tells whether the headset needs naming), the shell, the forward; no
    // adb on removal, and no wait.
    ASSERT_EQ(adb_.Runs().size(), 3u);
    EXPECT_EQ(adb_.Runs()[0].args, (std::vector<std::string>{"adb", "devices", "-l"}));
    EXPECT_EQ(RecordedPauses().size(), 3u);
}

TEST_F(ConnectionLifecycleTest, EveryArrivalAndRemovalIsHandledAgain) {
    Open();
    const std::string headset = testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(WaitForTitle(kConnected));
    // A second arrival while connected prepares the headset again and tells everyone again.
    testbed_.Announce(headset, "add");
    ASSERT_TRUE(test::WaitUntil([&] { return spy_.Recorded().size() == 10; }));
    EXPECT_EQ(adb_.RunsOf("shell").size(), 2u);
    testbed_.Pull(headset);
    ASSERT_TRUE(WaitForTitle(kNotConnected));
    // And a removal while not connected tells everyone false again (from another thread, as
    // the watcher calls).
    std::thread([&] { dlg_->OnDeviceChange(DeviceStatus::Removal, HeadsetDevicePath); }).join();
    ASSERT_TRUE(test::WaitUntil([&] { return spy_.Recorded().size() == 20; }));
    Calls expected;
    for (bool connected : {true, true, false, false}) {
        for (const auto& call : ListenerSpy::Everyone(connected)) expected.push_back(call);
    }
    EXPECT_EQ(spy_.Recorded(), expected);
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
}

TEST_F(ConnectionLifecycleTest, OtherDevicesChangeNothingAndLetterCaseDoesNotMatter) {
    Open();
    const std::string mouse = testbed_.Plug("1-2", "046d", "c52b", nullptr);
    const std::string otherSerial = testbed_.Plug("1-3", "0955", "7100", "0123456789ABCDEE");
    testbed_.Pull(mouse);
    testbed_.Pull(otherSerial);
    // Events are handled in order: once this one has connected, the others were passed over.
    testbed_.Plug("1-1", "0955", "7100", "0123456789abcdef");
    ASSERT_TRUE(WaitForTitle(kConnected));
    EXPECT_EQ(spy_.Recorded(), ListenerSpy::Everyone(true));
    EXPECT_EQ(adb_.RunsOf("shell").size(), 1u);
    EXPECT_EQ(RecordedPauses().size(), 3u);
}

TEST_F(ConnectionLifecycleTest, AHeadsetPresentAtStartIsPreparedWithoutTheArrivalsPause) {
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    Open();
    // Connected once the doctor has found the prepared headset reachable, told to every page.
    ASSERT_TRUE(WaitForTitle(kConnected));
    EXPECT_TRUE(dlg_->deviceConnected.load());
    // The restart's two pauses, no arrival pause; the window was whole meanwhile.
    EXPECT_EQ(RecordedPauses(), (Pauses{3000ms, 3000ms}));
    EXPECT_EQ(adb_.RunsOf("shell").size(), 1u);
    ASSERT_TRUE(WaitForForwards(1));
    EXPECT_EQ(dlg_->TabControl()->count(), CLumo_ClientDlg::kTabCount);
    EXPECT_EQ(spy_.Recorded(), ListenerSpy::Everyone(true));

    // Connected from the start: the about tab asks the headset when shown.
    dlg_->TabControl()->setCurrentIndex(4);
    EXPECT_EQ(ui::Control<QLabel>(dlg_->AboutPage(), ids::kSystemVersion)->text(), "LUMO_OS_1.4.2");
}

TEST_F(ConnectionLifecycleTest, AMissingAdbShowsTheBoxForTheSituation) {
    adb_.RemoveAdb();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    Open();
    // At start-up: a complete window that says not connected, and the box.
    ASSERT_TRUE(test::WaitUntil([&] { return boxes_.Count() == 1; }));
    EXPECT_EQ(boxes_.Messages()[0].text, "Create adb process failed!");
    EXPECT_EQ(boxes_.Messages()[0].caption, "Lumo");
    EXPECT_EQ(boxes_.Messages()[0].buttons, ui::MessageButtons::Ok);
    EXPECT_EQ(boxes_.Messages()[0].ownerAtShow, dlg_.get());
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    EXPECT_FALSE(dlg_->deviceConnected.load());
    EXPECT_EQ(dlg_->TabControl()->count(), CLumo_ClientDlg::kTabCount);

    // On arrival: its own box; nothing else changes.
    testbed_.Plug("1-2", "0955", "7100", kSerial);
    ASSERT_TRUE(test::WaitUntil([&] { return boxes_.Count() == 2; }));
    EXPECT_EQ(boxes_.Messages()[1].text, "Create adb server restart process failed!");
    EXPECT_EQ(boxes_.Messages()[1].caption, "Lumo");
    EXPECT_EQ(boxes_.Messages()[1].ownerAtShow, dlg_.get());
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    EXPECT_FALSE(dlg_->deviceConnected.load());
    EXPECT_TRUE(spy_.Recorded().empty());
    EXPECT_TRUE(adb_.Runs().empty());
}

TEST_F(ConnectionLifecycleTest, AHeadsetPreparedWhileTheStartUpBoxWaitsStaysConnected) {
    adb_.RemoveAdb();
    const std::string first = testbed_.Plug("1-1", "0955", "7100", kSerial);
    // While the box waits for the user, the headset is pulled and plugged in again (adb is
    // back by then): its arrival prepares it, as a real box's event loop lets it.
    bool reconnected = false;
    boxes_.WhileShown([&](const test::MessageBoxRecorder::Shown&) {
        ASSERT_TRUE(
            test::WaitUntil([&] { return dlg_ != nullptr && dlg_->Watcher().Listening(); }));
        adb_.RestoreAdb();
        testbed_.Pull(first);
        testbed_.Plug("1-2", "0955", "7100", kSerial);
        reconnected = test::WaitUntil([&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* client = qobject_cast<CLumo_ClientDlg*>(window);
                if (client != nullptr && client->deviceConnected.load()) return true;
            }
            return false;
        });
    });
    Open();
    ASSERT_TRUE(test::WaitUntil([&] { return boxes_.Count() == 1; }));
    ASSERT_TRUE(reconnected);
    EXPECT_EQ(boxes_.Messages()[0].text, "Create adb process failed!");
    // The newer state stands once the box is answered.
    EXPECT_TRUE(WaitForTitle(kConnected));
    EXPECT_TRUE(dlg_->deviceConnected.load());
    EXPECT_EQ(adb_.RunsOf("shell").size(), 1u);
}

TEST_F(ConnectionLifecycleTest, AForwardThatCannotStartShowsItsBox) {
    // adb goes away between the restart and the forward.
    onPause_ = [&](size_t count) {
        if (count == 3) adb_.RemoveAdb();
    };
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    ASSERT_TRUE(test::WaitUntil([&] { return boxes_.Count() == 1; }));
    EXPECT_EQ(boxes_.Messages()[0].text, "Create adb forward process failed!");
    EXPECT_EQ(boxes_.Messages()[0].caption, "Lumo");
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    EXPECT_FALSE(dlg_->deviceConnected.load());
    EXPECT_TRUE(spy_.Recorded().empty());
}

// Fifty plugs and pulls in quick succession: each USB event cuts short what the one before
// began, and the window ends in the state of the last, title, flag, line and pages agreeing,
// with no adb left running.
TEST_F(ConnectionLifecycleTest, ABurstOfPlugsAndPullsEndsInTheStateOfTheLast) {
    // The status line's texts are checked in English (the window is translated with them).
    ui::InstallTranslations(platform::TextLanguage::English, QStringLiteral("lumo_client"));
    struct Restore {
        ~Restore() {
            ui::InstallTranslations(platform::TextLanguage::SimplifiedChinese,
                                    QStringLiteral("lumo_client"));
        }
    } restore;
    Open();
    const auto told = [&](bool connected) {
        size_t count = 0;
        for (const auto& call : spy_.Recorded()) count += call.second == connected ? 1 : 0;
        return count;
    };
    // The plugs and pulls come in bursts of four, eight events: umockdev aborts the test when
    // the window's udev socket is full, and a local datagram socket holds only ten unread ones
    // where net.unix.max_dgram_qlen keeps its default.
    constexpr size_t kRounds = 50;
    constexpr size_t kBurst = 4;
    std::string headset;
    // Plugs and pulls kRounds times, the last pull left out when endPlugged; between bursts it
    // waits until every page was told of the pulls so far (pullsBefore from earlier rounds).
    const auto plugAndPull = [&](bool endPlugged, size_t pullsBefore) {
        for (size_t i = 0; i < kRounds; ++i) {
            headset = testbed_.Plug("1-1", "0955", "7100", kSerial);
            if (endPlugged && i + 1 == kRounds) break;
            testbed_.Pull(headset);
            if ((i + 1) % kBurst != 0) continue;
            const size_t pulls = pullsBefore + i + 1;
            if (!test::WaitUntil([&] { return told(false) == pulls * CLumo_ClientDlg::kTabCount; },
                                 60s)) {
                return testing::AssertionFailure() << told(false) << " told of " << pulls;
            }
        }
        return testing::AssertionSuccess();
    };
    ASSERT_TRUE(plugAndPull(false, 0));
    // Every removal tells every page false, connected before or not.
    ASSERT_TRUE(
        test::WaitUntil([&] { return told(false) == kRounds * CLumo_ClientDlg::kTabCount; }, 60s))
        << told(false);
    QApplication::processEvents();
    EXPECT_EQ(dlg_->windowTitle(), CLumo_ClientDlg::TitleFor(false));
    EXPECT_FALSE(dlg_->deviceConnected.load());
    EXPECT_FALSE(dlg_->ShownState().connected);
    EXPECT_EQ(dlg_->ShownState().activity, ConnectionActivity::Idle);
    EXPECT_EQ(dlg_->StatusBar()->StatusLine()->text(),
              "No headset found: connect the headset with a USB cable.");
    const Calls calls = spy_.Recorded();
    ASSERT_GE(calls.size(), static_cast<size_t>(CLumo_ClientDlg::kTabCount));
    EXPECT_EQ(Calls(calls.end() - CLumo_ClientDlg::kTabCount, calls.end()),
              ListenerSpy::Everyone(false));

    // The last of a burst ending with a plug is prepared, once the others are passed over.
    ASSERT_TRUE(plugAndPull(true, kRounds));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return told(false) == (2 * kRounds - 1) * CLumo_ClientDlg::kTabCount; }, 60s));
    ASSERT_TRUE(WaitForTitle(CLumo_ClientDlg::TitleFor(true)));
    QApplication::processEvents();
    EXPECT_TRUE(dlg_->deviceConnected.load());
    EXPECT_EQ(dlg_->StatusBar()->StatusLine()->text(), "The headset is connected and ready.");
    const Calls last = spy_.Recorded();
    EXPECT_EQ(Calls(last.end() - CLumo_ClientDlg::kTabCount, last.end()),
              ListenerSpy::Everyone(true));
    EXPECT_EQ(boxes_.Count(), 0u);
    // Every adb the cut steps started was ended and reaped.
    EXPECT_TRUE(test::WaitUntil([&] {
        for (const test::FakeRun& run : adb_.Runs()) {
            if (std::filesystem::exists("/proc/" + std::to_string(run.pid))) return false;
        }
        return true;
    })) << adb_.Runs().size()
        << " runs";
}

// The window closes while what the connection posted (states, pages to tell, boxes) still
// waits for the GUI thread: none of it reaches the closed window, and nothing crashes.
TEST_F(ConnectionLifecycleTest, ClosingWithStatesAndBoxesStillQueuedShowsNothingMore) {
    // adb lists the headset, and its shell says that once and ends: every service restart fails,
    // and every arrival ends with its box.
    ::setenv("LUMO_FAKE_BURSTS",
             "List of devices attached\n0123456789ABCDEF       device usb:1-1 transport_id:1\n\n",
             1);
    Open();
    const std::string headset = testbed_.Plug("1-1", "0955", "7100", kSerial);
    // Waited for without running the GUI thread's events: the connection's posts pile up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (adb_.RunsOf("shell").size() < 1 || !adb_.RunsOf("shell").back().ended) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    testbed_.Announce(headset, "add");
    while (adb_.RunsOf("shell").size() < 2 || !adb_.RunsOf("shell").back().ended) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    dlg_->reject();
    dlg_.reset();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(boxes_.Count(), 0u);
    EXPECT_TRUE(spy_.Recorded().empty());
}

// Closing ends a preparation at once; a service restart under way still sends its start
// broadcast after the stop, so the headset's service is never left stopped.
TEST_F(ConnectionLifecycleTest, ClosingDuringTheServiceRestartFinishesItAndNeitherHangsNorCrashes) {
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    // Pause 2 follows the stop broadcast.
    onPause_ = [&](size_t count) {
        if (count != 2) return;
        std::unique_lock lock(gate);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    Open();
    testbed_.Plug("1-1", "0955", "7100", kSerial);
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
    }
    dlg_->reject();
    // Let the restart go on once shut-down has begun.
    std::thread releaser([&] {
        while (dlg_->Watcher().Running()) std::this_thread::yield();
        std::lock_guard lock(gate);
        released = true;
        changed.notify_all();
    });
    dlg_->StopDeviceWatcher();
    releaser.join();
    EXPECT_TRUE(dlg_->Watcher().HasEnded());
    const auto shells = adb_.RunsOf("shell");
    ASSERT_EQ(shells.size(), 1u);
    EXPECT_EQ(shells[0].stdinBytes,
              "adb shell am broadcast -a NotifyServiceStop \\r\\n"
              "adb shell am broadcast -a NotifyServiceStart \\r\\n");
    // Nothing after it: no forward, and nothing reached the closed window.
    EXPECT_TRUE(adb_.RunsOf("forward").empty());
    EXPECT_EQ(dlg_->windowTitle(), kNotConnected);
    QApplication::processEvents();
    EXPECT_TRUE(spy_.Recorded().empty());
    EXPECT_EQ(boxes_.Count(), 0u);
}

}  // namespace
}  // namespace lumo
