// The switch to Wi-Fi waits for the headset's adb daemon to restart with pauses it asks for,
// and a switch that does not come to a service answering over Wi-Fi is taken back.
#include "lumoctl/wireless_command.h"

#include <gtest/gtest.h>

#include "device_link/wireless_adb.h"
#include "tests/support/adb_listings.h"
#include "tests/support/fake_tool.h"
#include "tests/support/loopback_address.h"
#include "tests/support/temp_dir.h"
#include "tools/headset_sim/headset_simulator.h"

namespace lumo::ctl {
namespace {

using namespace std::chrono_literals;

// Calls SwitchToWifi directly, with a fake adb and a simulated headset shared by all rows. Pauses
// are recorded instead of waited for, and the headset's Wi-Fi side is started or stopped to play
// the daemon's restart.
TEST(SwitchToWifi, ConnectsOnceTheDaemonListensAndTakesBackWhatDidNotWork) {
    test::FakeAdbFolder folder;
    folder.ListDevices(test::adb_listings::kReady);
    sim::HeadsetSimulator headset;
    ASSERT_TRUE(headset.Start());
    // A candidate is taken once the headset can listen there, so the Wi-Fi side is already up when
    // the address comes back.
    const std::string address = test::OnFreeLoopbackAddress(
        [&](const std::string& candidate) { return headset.StartWifiSide(candidate); });
    ASSERT_FALSE(address.empty());
    const std::string serial = address + ":5555";
    folder.SetWifiAddresses({{"usb:1-2", address}});
    // A forward made over the network serial leads to the simulator's port, where the service
    // answers.
    folder.SetForwardPorts({{serial, headset.Port()}});
    // The bridge's own pauses do nothing and are not counted; the ones under test go through
    // setup.pause.
    const AdbBridge adb(folder.AppDirectory(), [](std::chrono::milliseconds) {});
    const test::TempDir config;
    const Target target{
        "usb:1-2", ParseAdbDevices(test::adb_listings::kReady).front(), kTransportUsb, {}};
    Request request;
    request.command = Command::WirelessOn;
    request.answerWait = 2s;

    struct Case {
        const char* name;
        int listensAfter;  // pauses before the daemon listens on TCP; -1: never
        sim::Fault fault;
        std::string error;  // empty: switched
        size_t pauses;
    };
    // A headset that begins to listen in the third pause is reached after exactly three. One that
    // never does costs ten pauses of 500 ms, 5 seconds in all, before connect_failed. In the last
    // row the connection succeeds at once, but the service hangs up, so connecting alone does not
    // count as switched.
    const Case cases[] = {
        {"listening at once", 0, sim::Fault::None, "", 0},
        {"restarting for three pauses", 3, sim::Fault::None, "", 3},
        {"never listening", -1, sim::Fault::None, "connect_failed", 10},
        {"service closing", 0, sim::Fault::CloseWithoutReply, "service_silent", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.listensAfter == 0) {
            ASSERT_TRUE(headset.StartWifiSide(address));
        } else {
            // Needed even in the later rows, because the side may still be up from the search for
            // an address or from the row before.
            headset.StopWifiSide();
        }
        headset.SetFault(c.fault);
        std::vector<std::chrono::milliseconds> pauses;
        WirelessSetup setup;
        // A file for each row, so that a headset remembered by a successful row cannot turn up in
        // a failed one.
        setup.rememberedPath = (config.Path() / c.name).string();
        setup.pause = [&](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
            // The count is at least 1 here, so the -1 of "never" cannot match. The cast keeps the
            // comparison signed.
            if (static_cast<int>(pauses.size()) == c.listensAfter) {
                ASSERT_TRUE(headset.StartWifiSide(address));
            }
        };
        // The fake's list of runs grows over the rows; only what is added after this point belongs
        // to this one.
        const size_t switchedBack = folder.RunsOf("usb").size();

        const Outcome outcome = SwitchToWifi(adb, target, request, setup);
        EXPECT_EQ(outcome.ok, c.error.empty()) << outcome.text;
        EXPECT_EQ(outcome.errorCode, c.error);
        // The address is reported for failed switches too.
        EXPECT_EQ(outcome.fields["wifi_address"].asString(), address);
        // Checks the number of pauses and the length of each in one comparison.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, 500ms));
        const std::vector<wireless::RememberedHeadset> remembered =
            wireless::LoadRememberedHeadsets(setup.rememberedPath);
        if (c.error.empty()) {
            EXPECT_EQ(
                remembered,
                (std::vector<wireless::RememberedHeadset>{{"0123456789ABCDEF", address, 5555}}));
            EXPECT_EQ(folder.Tcp().connected, std::vector<std::string>{serial});
            EXPECT_EQ(folder.RunsOf("usb").size(), switchedBack);
        } else {
            // Nothing stays open on the network.
            EXPECT_TRUE(remembered.empty());
            EXPECT_TRUE(folder.Tcp().connected.empty());
            EXPECT_TRUE(folder.Tcp().switched.empty());
            // Exactly one order back to USB, sent by the cable's path because the network
            // connection is what failed.
            ASSERT_EQ(folder.RunsOf("usb").size(), switchedBack + 1);
            EXPECT_EQ(folder.RunsOf("usb").back().args[2], "usb:1-2");
            EXPECT_NE(outcome.text.find("; its adb is back on USB"), std::string::npos)
                << outcome.text;
        }
        // Ends the connection a successful row leaves, so the next row has to connect for itself.
        wireless::Disconnect(adb, serial);
    }
}

// Both refusals must come before the headset is changed. The first listing is ready, but the fake
// was given no Wi-Fi address; the second shows a headset that has not authorized adb.
TEST(SwitchToWifi, AHeadsetWithoutWifiOrAdbsTrustIsNotSwitched) {
    test::FakeAdbFolder folder;
    const AdbBridge adb(folder.AppDirectory(), [](std::chrono::milliseconds) {});
    WirelessSetup setup;
    const test::TempDir config;
    // Nothing is stored here beforehand, so a headset found at the end could only come from a
    // refused switch.
    setup.rememberedPath = (config.Path() / "remembered").string();
    struct Case {
        const char* listing;
        std::string error;
    };
    const Case cases[] = {
        {test::adb_listings::kReady, "no_wifi_address"},
        {test::adb_listings::kUnauthorized, "unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        folder.ListDevices(c.listing);
        // Built from the same listing the fake serves, so the target and adb agree on the
        // headset's state.
        const Target target{"usb:1-2", ParseAdbDevices(c.listing).front(), kTransportUsb, {}};
        const Outcome outcome = SwitchToWifi(adb, target, Request{}, setup);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.errorCode, c.error);
    }
    EXPECT_TRUE(folder.RunsOf("tcpip").empty());
    EXPECT_TRUE(wireless::LoadRememberedHeadsets(setup.rememberedPath).empty());
}

}  // namespace
}  // namespace lumo::ctl
