/*
 * Checks how listed adb devices become targets, and how work on several of them is run and
 * reported. The selection tests feed hand-built device lists and a Selection to SelectTargets or
 * UsbPathsToAsk and compare the result with exact, ordered expectations. The address comparison is
 * tested on its own because the target order rests on it. The last test drives RunInOrder with
 * real overlapping work, using a mutex and condition variable to force a late first item.
 */
#include "lumoctl/fleet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace lumo::ctl {
namespace {

// Every headset gets the same serial, so only the USB path can tell two of them apart in these
// tests.
AdbDevice Headset(const std::string& usbPath, const std::string& state = "device") {
    return AdbDevice{"0123456789ABCDEF", state, usbPath};
}

TEST(AddressBefore, NumbersCompareByValue) {
    struct Case {
        const char* a;
        const char* b;
        bool before;
    };
    // Plain text order would put usb:1-10 before usb:1-2, since '1' sorts before '2'; by value 2
    // comes before 10. Equal addresses must give false, as a strict ordering for sorting needs,
    // and a path that is a prefix of another comes first.
    const Case cases[] = {
        {"usb:1-2", "usb:1-10", true}, {"usb:1-10", "usb:1-2", false},
        {"usb:1-1", "usb:2-1", true},  {"usb:1-1.2", "usb:1-1.10", true},
        {"usb:1-1", "usb:1-1", false}, {"usb:1-1", "usb:1-1.1", true},
        {"usb:01-1", "usb:1-2", true},
    };
    for (const Case& c : cases) EXPECT_EQ(AddressBefore(c.a, c.b), c.before) << c.a << " < " << c.b;
}

TEST(SelectTargets, AllDeviceOrNoneAsTheUserSaid) {
    const std::vector<AdbDevice> listed = {Headset("usb:1-10"),
                                           AdbDevice{"R58M123", "device", "usb:3-1"},
                                           Headset("usb:1-2", "unauthorized")};
    // Starts true so that the false expected below can only come from the call.
    bool ambiguous = true;
    std::vector<Target> all = SelectTargets(listed, Selection{true, {}}, ambiguous);
    EXPECT_FALSE(ambiguous);
    // Only the headsets, a phone beside them is not one; in USB path order.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].address, "usb:1-2");
    EXPECT_EQ(all[1].address, "usb:1-10");

    // The request is out of order and names usb:1-10 twice. Two sorted targets are expected, and
    // usb:9-9, which is not listed, is kept without a device rather than dropped.
    std::vector<Target> chosen =
        SelectTargets(listed, Selection{false, {"usb:9-9", "usb:1-10", "usb:1-10"}}, ambiguous);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].address, "usb:1-10");
    EXPECT_TRUE(chosen[0].device.has_value());
    EXPECT_EQ(chosen[1].address, "usb:9-9");
    EXPECT_FALSE(chosen[1].device.has_value());

    // No choice with two headsets listed gives no targets and sets the flag; with a single headset
    // the same empty selection picks it.
    EXPECT_TRUE(SelectTargets(listed, Selection{}, ambiguous).empty());
    EXPECT_TRUE(ambiguous);
    const std::vector<Target> lone = SelectTargets({Headset("usb:1-4")}, Selection{}, ambiguous);
    EXPECT_FALSE(ambiguous);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0].address, "usb:1-4");
}

TEST(SelectTargets, AHeadsetOnUsbAndWifiIsOneAddressedByItsUsbPath) {
    const std::vector<AdbDevice> listed = {
        Headset("usb:1-1"),
        Headset("usb:1-2"),
        AdbDevice{"192.168.1.23:5555", "device", ""},   // usb:1-2 on Wi-Fi
        AdbDevice{"192.168.1.24:5555", "offline", ""},  // a headset on Wi-Fi alone
        AdbDevice{"192.168.1.99:5555", "device", ""},   // a phone someone connected
    };
    const WirelessKnowledge known{{"192.168.1.23:5555", "192.168.1.24:5555"},
                                  {{"usb:1-2", "192.168.1.23"}}};
    struct Expected {
        std::string address;
        std::string serial;  // of adb's line for it
        std::string transport;
        std::string wifiAddress;
    };
    struct Case {
        const char* name;
        Selection selection;
        std::vector<Expected> targets;
    };
    const Case cases[] = {
        {"all",
         {true, {}},
         {{"192.168.1.24:5555", "192.168.1.24:5555", "wifi", "192.168.1.24"},
          {"usb:1-1", "0123456789ABCDEF", "usb", ""},
          {"usb:1-2", "0123456789ABCDEF", "usb+wifi", "192.168.1.23"}}},
        {"by its Wi-Fi side",
         {false, {"192.168.1.23:5555"}},
         {{"192.168.1.23:5555", "192.168.1.23:5555", "usb+wifi", "192.168.1.23"}}},
        {"any address named",
         {false, {"192.168.1.99:5555"}},
         {{"192.168.1.99:5555", "192.168.1.99:5555", "wifi", "192.168.1.99"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ambiguous = true;
        const std::vector<Target> targets = SelectTargets(listed, c.selection, ambiguous, known);
        EXPECT_FALSE(ambiguous);
        // Fatal on a mismatch, because the loop below indexes both vectors by the same i.
        ASSERT_EQ(targets.size(), c.targets.size());
        for (size_t i = 0; i < targets.size(); ++i) {
            EXPECT_EQ(targets[i].address, c.targets[i].address);
            ASSERT_TRUE(targets[i].device.has_value());
            EXPECT_EQ(targets[i].device->serial, c.targets[i].serial);
            EXPECT_EQ(targets[i].transport, c.targets[i].transport);
            EXPECT_EQ(targets[i].wifiAddress, c.targets[i].wifiAddress);
        }
    }
    bool ambiguous = false;
    EXPECT_TRUE(SelectTargets(listed, Selection{}, ambiguous, known).empty());
    EXPECT_TRUE(ambiguous);
    // Reached both ways, a lone headset is still the one.
    const std::vector<Target> lone =
        SelectTargets({Headset("usb:1-2"), AdbDevice{"192.168.1.23:5555", "device", ""}},
                      Selection{}, ambiguous, known);
    EXPECT_FALSE(ambiguous);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0].address, "usb:1-2");
}

TEST(UsbPathsToAsk, OnlyWhenAHeadsetOnWifiIsListedAndOnlyThoseAdbCanUse) {
    const WirelessKnowledge known{{"192.168.1.23:5555"}, {}};
    const std::vector<AdbDevice> usbOnly = {Headset("usb:1-1"), Headset("usb:1-3", "unauthorized"),
                                            Headset("usb:1-2")};
    std::vector<AdbDevice> both = usbOnly;
    both.push_back(AdbDevice{"192.168.1.23:5555", "device", ""});
    struct Case {
        const char* name;
        const std::vector<AdbDevice>& listed;
        Selection selection;
        std::vector<std::string> asked;
    };
    // usb:1-3 is never expected, being unauthorized. The first case expects nothing even for
    // "all", since its list has no Wi-Fi line.
    const Case cases[] = {
        {"nothing on Wi-Fi", usbOnly, {true, {}}, {}},
        {"all", both, {true, {}}, {"usb:1-1", "usb:1-2"}},
        {"no choice", both, {}, {"usb:1-1", "usb:1-2"}},
        {"one chosen", both, {false, {"usb:1-2"}}, {"usb:1-2"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UsbPathsToAsk(c.listed, c.selection, known), c.asked) << c.name;
}

TEST(RunInOrder, ReportsInIndexOrderWhileWorkOverlaps) {
    // The first item finishes last: nothing may be reported before it.
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    std::vector<size_t> reported;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    RunInOrder(
        5, 3,
        [&](size_t i) {
            const int now = ++running;
            int seen = mostRunning.load();
            // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
            // once seen is at least now.
            while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
            }
            std::unique_lock lock(mutex);
            // Item 0 waits until two others have finished, and waiting releases the mutex so they
            // can. Were the work run serially, the wait would end after ten seconds and the peak
            // would stay at 1, failing the check below instead of hanging.
            if (i == 0)
                changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished >= 2; });
            ++finished;
            --running;
            changed.notify_all();
        },
        [&](size_t i) { reported.push_back(i); });
    EXPECT_EQ(reported, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_GE(mostRunning.load(), 2);
    EXPECT_LE(mostRunning.load(), 3);
}

}  // namespace
}  // namespace lumo::ctl
