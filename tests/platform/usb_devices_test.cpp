/*
 * Checks how USB devices are listed and watched, with a mock testbed supplying the devices. A
 * device is identified by its interface path, built from vendor, product and serial, and the
 * listing and the monitor's events are both held to that form. The fixture stops a test that runs
 * outside the mock environment, and the event helpers bound each wait so that a lost event fails a
 * test instead of hanging it.
 */
#include "platform/usb_devices.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include "tests/support/usb_testbed.h"

namespace lumo::platform {
namespace {

constexpr const char* kClass = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

TEST(UsbInterfacePath, HasTheWindowsForm) {
    EXPECT_EQ(
        UsbInterfacePath(0x0955, 0x7100, "0123456789ABCDEF"),
        "\\\\?\\USB#VID_0955&PID_7100#0123456789ABCDEF#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    // Short ids are padded to four digits and letters made upper case: 0x1 gives 0001, 0xabcd
    // gives ABCD.
    EXPECT_EQ(UsbInterfacePath(0x1, 0xabcd, "1-1.2"),
              std::string("\\\\?\\USB#VID_0001&PID_ABCD#1-1.2") + kClass);
}

class UsbDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::UsbTestbed::InMockEnvironment())
            << "run this program under umockdev-wrapper (ctest does)";
    }
    test::UsbTestbed testbed_;
};

// Waits (bounded) for the monitor's next event.
bool NextEvent(UsbDeviceMonitor& monitor, UsbDeviceEvent& event) {
    if (monitor.Receive(event)) return true;
    pollfd entry{monitor.Fd(), POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) return false;
    return monitor.Receive(event);
}

// A readable descriptor alone does not count; only an event that Receive hands over fails the
// test.
bool NoMoreEvents(UsbDeviceMonitor& monitor) {
    UsbDeviceEvent event;
    pollfd entry{monitor.Fd(), POLLIN, 0};
    // Events from the testbed are delivered at once: a short look suffices.
    if (::poll(&entry, 1, 200) > 0 && monitor.Receive(event)) {
        ADD_FAILURE() << "unexpected event for " << event.path;
        return false;
    }
    return true;
}

TEST_F(UsbDevicesTest, ListsPresentDevicesButNotTheirInterfaces) {
    const std::string headset = testbed_.Plug("1-1", "0955", "7100", "0123456789ABCDEF");
    testbed_.PlugInterface(headset, "1-1:1.0");
    // Without a serial, the port name 1-2 takes its place in the path.
    testbed_.Plug("1-2", "046d", "c52b", nullptr);
    std::vector<std::string> paths;
    ASSERT_TRUE(ListUsbDevicePaths(paths));
    std::vector<std::string> expected = {
        UsbInterfacePath(0x0955, 0x7100, "0123456789ABCDEF"),
        UsbInterfacePath(0x046D, 0xC52B, "1-2"),
    };
    // The test does not depend on the order of the listing, so both sides are sorted.
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

TEST_F(UsbDevicesTest, ReportsArrivalAndRemovalUnderTheSamePath) {
    const std::string before = testbed_.Plug("1-3", "18d1", "4ee7", "OLDONE");
    // Opened after the first device, which must not be announced as an arrival: the first event
    // below has to be the headset's.
    auto monitor = UsbDeviceMonitor::Open();
    ASSERT_NE(monitor, nullptr);

    const std::string headset = testbed_.Plug("1-1", "0955", "7100", "0123456789ABCDEF");
    const std::string headsetPath = UsbInterfacePath(0x0955, 0x7100, "0123456789ABCDEF");
    UsbDeviceEvent event;
    ASSERT_TRUE(NextEvent(*monitor, event));
    EXPECT_EQ(event.action, UsbDeviceEvent::Action::Add);
    EXPECT_EQ(event.path, headsetPath);

    // Interfaces come and go with their device: not reported.
    const std::string interface = testbed_.PlugInterface(headset, "1-1:1.0");
    testbed_.Announce(interface, "bind");
    // bind and change are not arrivals.
    testbed_.Announce(headset, "bind");
    testbed_.Announce(headset, "change");
    // Only the two announcements for the headset itself may arrive here; an interface event let
    // through would fail the path or action check.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(NextEvent(*monitor, event));
        EXPECT_EQ(event.action, UsbDeviceEvent::Action::Other);
        EXPECT_EQ(event.path, headsetPath);
    }

    // The device's attributes are gone with it: the path is the one it arrived with.
    testbed_.Pull(headset);
    ASSERT_TRUE(NextEvent(*monitor, event));
    EXPECT_EQ(event.action, UsbDeviceEvent::Action::Remove);
    EXPECT_EQ(event.path, headsetPath);

    // A device that was there before the monitor opened resolves too.
    testbed_.Pull(before);
    ASSERT_TRUE(NextEvent(*monitor, event));
    EXPECT_EQ(event.action, UsbDeviceEvent::Action::Remove);
    EXPECT_EQ(event.path, UsbInterfacePath(0x18D1, 0x4EE7, "OLDONE"));
    EXPECT_TRUE(NoMoreEvents(*monitor));
}

}  // namespace
}  // namespace lumo::platform
