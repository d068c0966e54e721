// The adb stand-in over TCP answers in real adb's words, byte for byte, against a real listener:
// the simulated headset's Wi-Fi side.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_link/adb_bridge.h"
#include "tests/support/adb_listings.h"
#include "tests/support/fake_tool.h"
#include "tests/support/loopback_address.h"
#include "tools/headset_sim/headset_simulator.h"

namespace lumo {
namespace {

namespace listings = test::adb_listings;

// `fixture` (written for the headset at 127.0.0.2) for the headset at `address`: the long
// listing keeps its serial padded to 22 columns.
std::string Retarget(const std::string& fixture, const std::string& address) {
    const std::string from = listings::kWifiAddress;
    const std::string broadcast = "127.0.0.255";
    std::string text;
    for (size_t at = 0; at < fixture.size();) {
        if (fixture.compare(at, broadcast.size(), broadcast) == 0) {
            text += address.substr(0, address.rfind('.')) + ".255";
            at += broadcast.size();
        } else if (fixture.compare(at, from.size(), from) == 0) {
            text += address;
            at += from.size();
            size_t blanks = 0;
            while (fixture.compare(at + 5 + blanks, 1, " ") == 0) ++blanks;
            // The serial of a long listing, padded to 22 columns and a blank.
            if (fixture.compare(at, 5, ":5555") == 0 && from.size() + 5 + blanks == 23) {
                const size_t serial = address.size() + 5;
                text += ":5555" + std::string(serial < 22 ? 23 - serial : 1, ' ');
                at += 5 + blanks;
            }
        } else {
            text += fixture[at++];
        }
    }
    return text;
}

// The other tests compare adb's output with what Retarget makes, so it is checked by itself first:
// the fixture's own address changes nothing, a longer one takes up padding, and the broadcast
// address follows the first three numbers.
TEST(FakeAdbOverTcp, RetargetKeepsTheListingsColumns) {
    EXPECT_EQ(Retarget(listings::kReadyAndWifi, "127.0.0.2"), listings::kReadyAndWifi);
    const std::string moved = Retarget(listings::kReadyAndWifiOffline, "127.100.200.254");
    EXPECT_NE(moved.find("\n127.100.200.254:5555   offline transport_id:6\n"), std::string::npos)
        << moved;
    EXPECT_NE(
        Retarget(listings::kWifiInterface, "127.9.8.7").find("inet 127.9.8.7/24 brd 127.9.8.255 "),
        std::string::npos);
}

class FakeAdbOverTcpTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The address is not fixed: candidates are tried until the headset can listen on one, and
        // everything below is derived from the one that worked.
        address_ = test::OnFreeLoopbackAddress(
            [&](const std::string& address) { return headset_.StartWifiSide(address); });
        ASSERT_FALSE(address_.empty());
        serial_ = address_ + ":5555";
        folder_.ListDevices(listings::kReady);
        folder_.SetWifiAddresses({{"usb:1-2", address_}});
        // Two different ports, so that the answer to a forward shows which of the two serials it
        // went to.
        folder_.SetForwardPorts({{"usb:1-2", 4100}, {serial_, 4242}});
    }

    // Runs adb with `line` ("A" stands for the headset's Wi-Fi address); `input` goes to its
    // standard input.
    AdbBridge::Result Adb(const std::string& line, const std::optional<std::string>& input = {}) {
        std::string command = line;
        for (size_t at; (at = command.find(" A")) != std::string::npos;)
            command.replace(at + 1, 1, address_);
        // An empty string still counts as input; only a missing value takes the plain Run.
        return input ? adb_.RunWithInput(command, *input) : adb_.Run(command);
    }

    test::FakeAdbFolder folder_;
    // Declared after the folder, whose path it takes when it is constructed. The sleep does
    // nothing, so waits in the bridge cost the test no time.
    AdbBridge adb_{folder_.AppDirectory(), [](std::chrono::milliseconds) {}};
    sim::HeadsetSimulator headset_;
    std::string address_;
    std::string serial_;
};

TEST_F(FakeAdbOverTcpTest, EachCommandOfTheSwitchAnswersInAdbsWords) {
    struct Step {
        const char* line;
        std::function<void()> before;  // what happens to the headset first
        std::string said;              // adb's output, for the headset at 127.0.0.2
        int exitCode;
        std::vector<std::string> connected;  // adb's addresses afterwards ("A": the headset's)
    };
    const auto stopWifi = [&] { headset_.StopWifiSide(); };
    // Comes back on the same address, so the serial that is already connected stays the right one.
    // A failed assertion here leaves only the lambda; the step still runs.
    const auto startWifi = [&] { ASSERT_TRUE(headset_.StartWifiSide(address_)); };
    const auto shortListing = [&] {
        // Sets only the USB part of the listing, in the short form with a tab. The step expects
        // the connected Wi-Fi address to be added to it in the same form.
        folder_.ListDevices("List of devices attached\n0123456789ABCDEF\tdevice\n\n");
    };
    // Has to follow the short listing, as the folder keeps a listing until another is set and the
    // later steps expect the long one.
    const auto longListing = [&] { folder_.ListDevices(listings::kReady); };
    const std::vector<Step> steps = {
        {"adb -s usb:1-2 shell ip -f inet addr show wlan0", {}, listings::kWifiInterface, 0, {}},
        {"adb -s usb:1-2 tcpip 5555", {}, listings::kTcpip, 0, {}},
        {"adb devices -l", {}, listings::kReady, 0, {}},
        {"adb connect A:5555", {}, listings::kConnected, 0, {"A"}},
        {"adb connect A:5555", {}, listings::kAlreadyConnected, 0, {"A"}},
        {"adb devices -l", {}, listings::kReadyAndWifi, 0, {"A"}},
        {"adb devices", shortListing, listings::kShortReadyAndWifi, 0, {"A"}},
        {"adb -s A:5555 forward tcp:0 tcp:10086", longListing, "4242\n", 0, {"A"}},
        {"adb -s A:5555 shell ip -f inet addr show wlan0",
         {},
         listings::kNoWifiInterface,
         1,
         {"A"}},
        // A connected address is one more device: adb wants to be told which.
        {"adb forward tcp:12580 tcp:10086",
         {},
         "adb: error: more than one device/emulator\n",
         1,
         {"A"}},
        {"adb devices -l", stopWifi, listings::kReadyAndWifiOffline, 0, {"A"}},
        {"adb -s A:5555 forward tcp:0 tcp:10086", {}, listings::kDeviceOffline, 1, {"A"}},
        {"adb -s A:5555 shell", {}, listings::kShellDeviceOffline, 1, {"A"}},
        // adb's exit status says nothing; the offline entry stays.
        {"adb connect A:5555", {}, listings::kConnectRefused, 0, {"A"}},
        {"adb -s A:5555 usb", startWifi, listings::kBackToUsb, 0, {}},
        {"adb devices -l", {}, listings::kReady, 0, {}},
        {"adb disconnect A:5555", {}, listings::kNoSuchDevice, 1, {}},
        {"adb connect A", {}, listings::kConnected, 0, {"A"}},
        {"adb disconnect A:5555", {}, listings::kDisconnected, 0, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        if (step.before) step.before();
        const AdbBridge::Result result = Adb(step.line);
        EXPECT_TRUE(result.started);
        // Texts without an address pass through Retarget unchanged, so each answer can be compared
        // in the same way.
        EXPECT_EQ(result.output, Retarget(step.said, address_));
        EXPECT_EQ(result.exitCode, step.exitCode);
        std::vector<std::string> connected;
        for (const std::string& each : step.connected)
            connected.push_back(each == "A" ? serial_ : each);
        EXPECT_EQ(folder_.Tcp().connected, connected);
    }
    // The one tcpip step is still the only switch on record, even after the later return to USB.
    EXPECT_EQ(folder_.Tcp().switched, std::vector<std::string>{"usb:1-2 5555"});
}

TEST_F(FakeAdbOverTcpTest, PairReadsTheCodeAtItsPromptAndNeverFromItsArguments) {
    struct Case {
        std::function<void()> setting;
        std::string typed;
        std::string said;
        int exitCode;
    };
    const std::string prompt = listings::kPairPrompt;
    // Settings last from case to case. The first two run against the code set from the start, the
    // third sets another and also ends its line with a carriage return, and the last turns pairing
    // off, so neither a prompt nor a success may follow.
    const std::vector<Case> cases = {
        {{}, "123456\n", prompt + listings::kPaired, 0},
        {{}, "123457\n", prompt + listings::kPairFailed, 1},
        {[&] { folder_.SetPairCode("654321"); }, "654321\r\n", prompt + listings::kPaired, 0},
        {[&] { folder_.SetPairSupported(false); }, "654321\n", listings::kPairUnknown, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        if (c.setting) c.setting();
        const AdbBridge::Result result = Adb("adb pair A:5555", c.typed);
        EXPECT_EQ(result.output, Retarget(c.said, address_));
        EXPECT_EQ(result.exitCode, c.exitCode);
    }
    const std::vector<test::FakeRun> runs = folder_.RunsOf("pair");
    // Has to stop the test on a mismatch, as the loop below uses one index for both lists.
    ASSERT_EQ(runs.size(), cases.size());
    // Leaves out the last run, where pairing was unknown and nothing was read.
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
        EXPECT_EQ(runs[i].args.size(), 3u);
        EXPECT_EQ(runs[i].args.back(), serial_);
        // Compares the six digits alone, so that the different line endings do not matter.
        EXPECT_EQ(runs[i].stdinBytes.substr(0, 6), cases[i].typed.substr(0, 6));
    }
    EXPECT_EQ(runs.back().stdinBytes, "") << "an adb without pair asks for nothing";
}

TEST_F(FakeAdbOverTcpTest, AnyDeviceMayHaveTheAddressAndAnUnnamedOneHasNone) {
    // The star stands for any serial, so usb:1-2 gets the address without being named.
    folder_.SetWifiAddresses({{"*", address_}});
    EXPECT_EQ(Adb("adb -s usb:1-2 shell ip -f inet addr show wlan0").output,
              Retarget(listings::kWifiInterface, address_));
    // Now only another device has an address, and usb:1-2 must answer as a headset without Wi-Fi
    // does.
    folder_.SetWifiAddresses({{"usb:1-9", address_}});
    const AdbBridge::Result none = Adb("adb -s usb:1-2 shell ip -f inet addr show wlan0");
    EXPECT_EQ(none.output, listings::kNoWifiInterface);
    EXPECT_EQ(none.exitCode, 1);
    // The service's restart still reads its broadcasts from standard input.
    EXPECT_TRUE(adb_.RestartHeadsetService("usb:1-2"));
    // Two address queries and the restart make three. The count is asserted first because back()
    // needs a run to be there.
    ASSERT_EQ(folder_.RunsOf("shell").size(), 3u);
    EXPECT_NE(folder_.RunsOf("shell").back().stdinBytes.find("NotifyServiceStart"),
              std::string::npos);
}

}  // namespace
}  // namespace lumo
