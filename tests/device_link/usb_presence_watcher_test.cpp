/*
 * Checks how the headset is told from other USB devices and how UsbPresenceWatcher reports
 * arrivals and removals, on a mocked bus instead of real hardware. The testbed's Plug and Pull
 * raise the events, the watcher passes them to the notifier on its own thread, and
 * RecordingNotifier keeps them under a lock for the test thread to wait on. A test waits until the
 * watcher is listening before it plugs anything in, or the first arrival could be missed. Outside
 * the mock environment SetUp fails and the test body is skipped.
 */
#include "device_link/usb_presence_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb_devices.h"
#include "tests/support/usb_testbed.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;

TEST(HeadsetDevicePath, MatchesWithoutRegardToCaseButWithTheSerial) {
    struct Case {
        std::string path;
        bool matches;
    };
    // Only letter case may differ. One changed serial digit, another product id or a single
    // trailing character is enough to fail.
    const Case cases[] = {
        {HeadsetDevicePath, true},
        {"\\\\?\\usb#vid_0955&pid_7100#0123456789abcdef#{A5DCBF10-6530-11D2-901F-00C04FB951ED}",
         true},
        {platform::UsbInterfacePath(0x0955, 0x7100, "0123456789ABCDEF"), true},
        {platform::UsbInterfacePath(0x0955, 0x7100, "0123456789ABCDEE"), false},
        {platform::UsbInterfacePath(0x0955, 0x7101, "0123456789ABCDEF"), false},
        {platform::UsbInterfacePath(0x0955, 0x7100, "1-1"), false},
        {std::string(HeadsetDevicePath) + "x", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsHeadsetDevicePath(c.path), c.matches) << c.path;
}

// Records what the watcher reports, on which thread.
class RecordingNotifier : public DeviceStatus::Notifier {
  public:
    struct Report {
        DeviceStatus::Event event;
        std::string path;
        std::thread::id thread;
    };
    void OnDeviceChange(DeviceStatus::Event event, const std::string& path) override {
        std::lock_guard lock(mutex_);
        reports_.push_back({event, path, std::this_thread::get_id()});
        changed_.notify_all();
    }
    // Waits (bounded) for `count` reports and returns them all.
    std::vector<Report> WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        // Reports that arrived before the call count too. A timeout is not signalled: the caller
        // gets whatever is there and has to check the size.
        changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
        return reports_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

bool WaitUntilListening(const UsbPresenceWatcher& watcher) {
    // The limit turns a watcher that never starts listening into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!watcher.Listening()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class UsbPresenceWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsbTestbed::InMockEnvironment())
            << "run this program under umockdev-wrapper (ctest does)";
    }
    test::UsbTestbed testbed_;
};

TEST_F(UsbPresenceWatcherTest, ProbeFindsOnlyTheHeadset) {
    EXPECT_FALSE(ProbeHeadset());
    // The headset's vendor and product with another serial must not be taken for it.
    testbed_.Plug("1-2", "0955", "7100", "0000000000000000");
    testbed_.Plug("1-3", "046d", "c52b", nullptr);
    EXPECT_FALSE(ProbeHeadset());
    testbed_.Plug("1-1", "0955", "7100", "0123456789abcdef");
    EXPECT_TRUE(ProbeHeadset());
}

TEST_F(UsbPresenceWatcherTest, ReportsEveryDeviceThatComesOrGoesOnItsOwnThread) {
    // Declared before the watcher so that it is destroyed after it; the watcher holds a pointer to
    // it.
    RecordingNotifier notifier;
    UsbPresenceWatcher watcher;
    watcher.Start(&notifier);
    ASSERT_TRUE(WaitUntilListening(watcher));
    // Any device is reported, with its own path.
    testbed_.Plug("2-1", "046d", "c52b", nullptr);
    // Waiting here fixes this report at index 0, so the headset's reports start at index 1.
    // Without a serial, the path carries the port name, 2-1.
    auto reports = notifier.WaitFor(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].event, DeviceStatus::Arrival);
    EXPECT_EQ(reports[0].path, platform::UsbInterfacePath(0x046D, 0xC52B, "2-1"));
    const size_t start = 1;

    const std::string headset = testbed_.Plug("1-1", "0955", "7100", "0123456789ABCDEF");
    // The interface and the bind and change events belong to a device already reported and must
    // add nothing: only Plug and Pull count, making three reports in all.
    testbed_.PlugInterface(headset, "1-1:1.0");
    testbed_.Announce(headset, "bind");
    testbed_.Announce(headset, "change");
    testbed_.Pull(headset);
    reports = notifier.WaitFor(start + 2);
    ASSERT_EQ(reports.size(), start + 2);
    EXPECT_EQ(reports[start].event, DeviceStatus::Arrival);
    EXPECT_EQ(reports[start].path, platform::UsbInterfacePath(0x0955, 0x7100, "0123456789ABCDEF"));
    EXPECT_EQ(reports[start + 1].event, DeviceStatus::Removal);
    // The same path in both reports lets a listener match a removal to its arrival.
    EXPECT_EQ(reports[start + 1].path, reports[start].path);
    EXPECT_NE(reports[start].thread, std::this_thread::get_id());

    EXPECT_TRUE(watcher.Running());
    const auto before = std::chrono::steady_clock::now();
    watcher.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(watcher.Running());
    EXPECT_TRUE(watcher.HasEnded());
    // Nothing is reported once stopped (the testbed delivers at once: a short look does).
    testbed_.Plug("1-4", "0955", "7100", "0123456789ABCDEF");
    // Asks for a fourth report that must not come, so a passing run waits the full 300 ms and gets
    // the three it had.
    EXPECT_EQ(notifier.WaitFor(start + 3, 300ms).size(), start + 2);
}

}  // namespace
}  // namespace lumo
