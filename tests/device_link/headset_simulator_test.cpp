/*
 * Exercises the simulated headset at two levels: AnswerRequest called directly on a HeadsetState,
 * without a socket, and a running HeadsetSimulator reached by a DeviceChannel. The state tests
 * send a run of requests to one HeadsetState, so what a later request reads depends on the earlier
 * ones. In the simulator tests Start comes before Port, because the channel settings take their
 * port from the running simulator. The outcome is then judged from both ends, by what the channel
 * received and by what the simulator logged or recorded.
 */
#include "tools/headset_sim/headset_simulator.h"

#include <gtest/gtest.h>

#include "device_link/device_channel.h"
#include "device_link/message_index.h"
#include "platform/tcp_socket.h"
#include "tests/support/loopback_address.h"

namespace lumo::sim {
namespace {

using namespace device_link;

// Fits requests answered by exactly one value; the scan list gives two and goes to AnswerRequest
// directly. An empty result fails the size check but still returns a null value, since calling
// front() on an empty container would be undefined.
Json::Value Ask(HeadsetState& state, Json::Value request) {
    const auto replies = AnswerRequest(state, request, 1'000'000);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Json::Value() : replies.front();
}

TEST(HeadsetState, SettingsRequestsChangeWhatLaterRequestsRead) {
    HeadsetState state = HeadsetState::Typical();

    Json::Value setVolume = MakeRequest(kSetVolume);
    setVolume["volume"] = 12;
    EXPECT_EQ(Ask(state, setVolume)["ok"].asInt(), 1);
    // 16 is one past the top of the range. The refusal must also leave the stored 12 alone, which
    // the read below confirms.
    setVolume["volume"] = 16;
    EXPECT_EQ(Ask(state, setVolume)["ok"].asInt(), 0) << "volume is 0..15";
    EXPECT_EQ(Ask(state, MakeRequest(kReadVolume))["volume"].asInt(), 12);

    Json::Value setClock = MakeRequest(kSetClock);
    setClock["time"] = Json::Int64(1'005'000);
    Ask(state, setClock);
    EXPECT_EQ(Ask(state, MakeRequest(kReadClock))["time"].asDouble(), 1'005'000.0);

    EXPECT_EQ(Ask(state, MakeRequest(kWifiOff))["ok"].asInt(), 1);
    EXPECT_FALSE(Ask(state, MakeRequest(kWifiState))["turn"].asBool());
    // Even with the radio off, both replies come: the acknowledgement, then the list. The size is
    // asserted so that index 1 exists.
    const auto offList = AnswerRequest(state, MakeRequest(kScanList), 0);
    ASSERT_EQ(offList.size(), 2u);
    EXPECT_EQ(offList[1]["wifi"].size(), 0u) << "a radio that is off sees nothing";
}

TEST(HeadsetState, JoinNeedsThePasswordOfANewNetworkAndForgetDropsIt) {
    HeadsetState state = HeadsetState::Typical();
    auto join = [&](const char* ssid, const char* password) {
        Json::Value request = MakeRequest(kJoinNetwork);
        request["uuid"] = ssid;
        request["passwd"] = password;
        return Ask(state, request)["ok"].asInt();
    };
    auto forget = [&](const char* ssid) {
        Json::Value request = MakeRequest(kForgetNetwork);
        request["uuid"] = ssid;
        return Ask(state, request)["ok"].asInt();
    };
    // The wrong password has to be tried first: a successful join leaves the network configured,
    // and it would no longer count as new.
    EXPECT_EQ(join("邻居的网络", "wrong"), 0);
    EXPECT_EQ(join("邻居的网络", "neighbour-pw"), 1);
    EXPECT_EQ(join("HomeNet-5G", ""), 1) << "a saved network needs no password";
    // This failed join comes after HomeNet-5G was joined and must not disturb that connection, as
    // the list below shows.
    EXPECT_EQ(join("Nowhere", "x"), 0);

    const auto list = AnswerRequest(state, MakeRequest(kScanList), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["ok"].asInt(), 1);
    EXPECT_EQ(list[1]["id"].asInt(), kScanListReplyId);
    // Counting over the whole list also catches a network that still claims the connection after
    // another was joined.
    int connected = 0;
    for (const Json::Value& entry : list[1]["wifi"]) {
        connected += entry["connection"].asBool() ? 1 : 0;
        const std::string ssid = entry["ssid"].asString();
        if (ssid == "HomeNet-5G") {
            EXPECT_TRUE(entry["connection"].asBool());
        }
        if (ssid == "邻居的网络") {
            EXPECT_TRUE(entry["configuration"].asBool());
        }
    }
    EXPECT_EQ(connected, 1);

    EXPECT_EQ(forget("HomeNet-5G"), 1);
    EXPECT_EQ(forget("HomeNet-5G"), 0) << "nothing saved to forget";
    EXPECT_EQ(forget("CafeGuest"), 0);
}

TEST(HeadsetSimulator, NeverWritesAPasswordToItsLog) {
    HeadsetSimulator headset;
    std::vector<std::string> lines;
    std::mutex linesMutex;
    headset.SetLog([&](const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    ASSERT_TRUE(headset.Start());
    ChannelSettings settings;
    settings.port = headset.Port();
    DeviceChannel channel(settings);
    Json::Value request = MakeRequest(kJoinNetwork);
    request["uuid"] = "CafeGuest";
    request["passwd"] = "s3cret-pass";
    Json::Value reply;
    ASSERT_EQ(channel.Exchange(nullptr, request, kJoinNetwork.capacity, reply),
              ExchangeStatus::Replied);
    headset.Stop();
    std::lock_guard lock(linesMutex);
    // One exchange gives exactly one line, so starting and stopping must add none of their own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("s3cret-pass"), std::string::npos);
    // Finding the network's name proves that the line describes the join, so the password is not
    // absent merely because nothing was written.
    EXPECT_NE(lines[0].find("CafeGuest"), std::string::npos);
}

// Whether a TCP connection to `address`:`port` is taken.
bool Reachable(const std::string& address, uint16_t port) {
    platform::TcpClientSocket socket;
    return socket.Create() && socket.Connect(address, port, std::chrono::seconds(5));
}

TEST(HeadsetSimulator, TheServiceIsReachedOnlyThroughALiveTransport) {
    HeadsetSimulator headset;
    ASSERT_TRUE(headset.Start());
    // StartWifiSide itself is the probe, so the Wi-Fi side is already up on the address that comes
    // back, and the first case has nothing to start.
    const std::string address = test::OnFreeLoopbackAddress(
        [&](const std::string& candidate) { return headset.StartWifiSide(candidate); });
    ASSERT_FALSE(address.empty());
    struct Case {
        bool usb;
        bool wifi;
        bool answers;
    };
    // An answer is expected when either transport is live. The cases run in order on one
    // simulator, and the last one shows that USB alone brings the service back after both were
    // gone.
    const Case cases[] = {
        {true, true, true},
        {false, true, true},
        {false, false, false},
        {true, false, true},
    };
    ChannelSettings settings;
    settings.port = headset.Port();
    settings.receiveTimeout = std::chrono::seconds(5);
    // Running total of answered requests, since the simulator's record is not emptied between
    // cases: 1, 2, 2, 3.
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usb ? "usb " : "") + (c.wifi ? "wifi" : ""));
        headset.SetUsbAttached(c.usb);
        if (c.wifi && !headset.WifiSideUp()) {
            ASSERT_TRUE(headset.StartWifiSide(address));
        }
        if (!c.wifi) headset.StopWifiSide();
        EXPECT_EQ(headset.WifiSideUp(), c.wifi);
        // The headset's adb daemon over TCP: there while the side is up, refused when not.
        EXPECT_EQ(Reachable(address, HeadsetSimulator::kWifiAdbPort), c.wifi);

        // A new channel for each case, so that nothing kept from an earlier exchange can carry
        // over.
        DeviceChannel channel(settings);
        Json::Value reply;
        const ExchangeStatus status =
            channel.Exchange(nullptr, MakeRequest(kSystemInfo), kSystemInfo.capacity, reply);
        if (c.answers) {
            EXPECT_EQ(status, ExchangeStatus::Replied);
            ++requests;
        } else {
            // Which failure is reported is left open; only a reply would be wrong.
            EXPECT_NE(status, ExchangeStatus::Replied);
        }
        // A closed gate reads nothing.
        EXPECT_EQ(headset.Requests().size(), requests);
    }
}

}  // namespace
}  // namespace lumo::sim
