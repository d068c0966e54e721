/*
 * Runs DeviceChannel over real sockets against a simulated headset that can be told to misbehave.
 * Exchange does a whole round on a connection of its own, while Open, Send, Receive and Close are
 * used one by one where several replies follow on one connection. The outcome comes back as an
 * ExchangeStatus; failing to make a socket or to connect also shows a message through the
 * ChannelOwner, whereas silence and bad replies show none. The fixture starts a new simulator for
 * each test, so faults and connection counts do not carry over.
 */
#include "device_link/device_channel.h"

#include <gtest/gtest.h>
#include <json/writer.h>
#include <sys/resource.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_link/message_index.h"
#include "platform/tcp_listener.h"
#include "tests/support/stop_flag.h"
#include "tools/headset_sim/headset_simulator.h"

namespace lumo::device_link {
namespace {

using namespace std::chrono_literals;
using sim::Fault;

// Stands in for the window: messages are kept in the order they were shown, so a test can check
// both their text and that none was shown at all.
struct RecordingOwner : ChannelOwner {
    struct Message {
        std::string text;
        std::string caption;
    };
    void ShowChannelMessage(const std::string& text, const std::string& caption) override {
        messages.push_back({text, caption});
    }
    std::vector<Message> messages;
};

class DeviceChannelTest : public ::testing::Test {
  protected:
    // GoogleTest skips the test body after a fatal failure here, so no test runs against a
    // simulator that is not listening.
    void SetUp() override { ASSERT_TRUE(headset_.Start()); }

    // Valid only after SetUp, because the port is taken from the running simulator. The two
    // seconds leave ample room for the delays the tests ask for; tests about time-outs set their
    // own value.
    ChannelSettings Settings() const {
        ChannelSettings settings;
        settings.port = headset_.Port();
        settings.receiveTimeout = 2s;
        return settings;
    }

    sim::HeadsetSimulator headset_;
    RecordingOwner owner_;
};

TEST_F(DeviceChannelTest, OutcomesForEveryKindOfPeerBehaviour) {
    struct Case {
        Fault fault;
        ExchangeStatus status;
        const char* note;
    };
    // The status tells whether one whole JSON object was read, not whether it was the right one.
    // WrongId therefore counts as Replied and leaves the id to the caller, while valid JSON that
    // is not an object, such as an array or a bare number, is Unparsable. The capacity is an
    // inclusive limit: a reply of exactly that size passes and a longer one does not.
    const Case cases[] = {
        {Fault::None, ExchangeStatus::Replied, "a plain reply"},
        {Fault::CloseWithoutReply, ExchangeStatus::NoReply, "closed without a byte"},
        {Fault::NotObject, ExchangeStatus::Unparsable, "an array"},
        {Fault::BareNumber, ExchangeStatus::Unparsable, "a bare number"},
        {Fault::NotJson, ExchangeStatus::Unparsable, "garbage"},
        {Fault::ExactCapacity, ExchangeStatus::Replied, "exactly the capacity"},
        {Fault::Oversize, ExchangeStatus::Unparsable, "longer than the capacity"},
        {Fault::TwoObjects, ExchangeStatus::Replied, "two objects in one block"},
        {Fault::Pieces, ExchangeStatus::Replied, "a reply in pieces"},
        {Fault::Delay, ExchangeStatus::Replied, "a slow reply within the time-out"},
        {Fault::WrongId, ExchangeStatus::Replied, "the caller checks the id, not the channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        // The 200 ms are far below the two-second receive time-out, so the slow reply still
        // arrives in time.
        headset_.SetFault(c.fault, 200ms);
        DeviceChannel channel(Settings());
        Json::Value reply;
        EXPECT_EQ(channel.Exchange(&owner_, MakeRequest(kSystemInfo), kSystemInfo.capacity, reply),
                  c.status);
        if (c.status == ExchangeStatus::Replied) {
            EXPECT_EQ(reply["system"].asString(), "LUMO_OS_1.4.2");
            EXPECT_FALSE(reply.isMember("second")) << "only the first object is the reply";
        }
        if (c.fault == Fault::ExactCapacity) {
            Json::StreamWriterBuilder compact;
            // The default writer adds line ends and indentation, which would make the text longer
            // than the size being compared.
            compact["indentation"] = "";
            EXPECT_EQ(Json::writeString(compact, reply).size(), kSystemInfo.capacity)
                << "the padded reply was taken whole";
        }
    }
    // Not even the Unparsable and NoReply rows may have shown anything to the user.
    EXPECT_TRUE(owner_.messages.empty());
}

TEST_F(DeviceChannelTest, SilentPeerEndsInNoReplyAfterTheTimeout) {
    headset_.SetFault(Fault::Silence);
    ChannelSettings settings = Settings();
    settings.receiveTimeout = 300ms;
    DeviceChannel channel(settings);
    Json::Value reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.Exchange(&owner_, MakeRequest(kSystemInfo), kSystemInfo.capacity, reply),
              ExchangeStatus::NoReply);
    // A NoReply that came sooner would mean the channel gave up, or took the connection for
    // closed, instead of waiting the time-out through.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(owner_.messages.empty());
}

TEST_F(DeviceChannelTest, AWaitForAReplyEndsOnceItsCancelFlagIsSet) {
    headset_.SetFault(Fault::Silence);
    // Atomic because the simulator's log callback sets it while the channel is waiting on it.
    std::atomic<bool> cancel{false};
    // Set once the silent peer has the request: only the flag can end the wait.
    headset_.SetLog([&](const std::string&) { cancel = true; });
    ChannelSettings settings = Settings();
    // With an hour to wait, a flag that is ignored shows up as a test that hangs and not as one
    // that passes a little late.
    settings.receiveTimeout = 1h;
    // The channel is given a pointer, so the flag has to outlive it; being declared first, it is
    // destroyed last.
    settings.cancel = &cancel;
    DeviceChannel channel(settings);
    Json::Value reply;
    EXPECT_EQ(channel.Exchange(&owner_, MakeRequest(kSystemInfo), kSystemInfo.capacity, reply),
              ExchangeStatus::NoReply);
    EXPECT_TRUE(owner_.messages.empty());
}

TEST_F(DeviceChannelTest, NothingListeningShowsTheConnectMessageWithTheWinsockCode) {
    platform::TcpListener probe;
    // Port 0 lets the system pick a free port. Closing the listener afterwards leaves a port
    // number on which nothing should be listening, so the connection is refused.
    ASSERT_TRUE(probe.Listen("127.0.0.1", 0));
    ChannelSettings settings;
    settings.port = probe.Port();
    probe.Close();

    DeviceChannel channel(settings);
    Json::Value reply;
    EXPECT_EQ(channel.Exchange(&owner_, MakeRequest(kSystemInfo), kSystemInfo.capacity, reply),
              ExchangeStatus::ConnectFailed);
    ASSERT_EQ(owner_.messages.size(), 1u);
    // 10061 is Winsock's number for a refused connection. The message keeps it on this platform
    // too, where errno has a different value, so the errno must be translated before it is shown.
    EXPECT_EQ(owner_.messages[0].text, "Connect server failed with error 10061");
    EXPECT_EQ(owner_.messages[0].caption, "Pellan");
}

// Runs in a child process: with no file descriptors left, no socket can be made.
[[noreturn]] void ExchangeWithoutDescriptors(const ChannelSettings& settings) {
    DeviceChannel channel(settings);
    RecordingOwner owner;
    // Sanitizer builds check each virtual call's target once, and that check itself needs a
    // descriptor: make the one call the channel will make before none are left.
    static_cast<ChannelOwner&>(owner).ShowChannelMessage("", "");
    // The call above has left a message, and the check below wants exactly one from the exchange.
    owner.messages.clear();
    // A limit of zero makes every new descriptor fail, while those already open keep working.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    Json::Value reply;
    const ExchangeStatus status =
        channel.Exchange(&owner, MakeRequest(kSystemInfo), kSystemInfo.capacity, reply);
    // Everything goes into one bool because expectations that fail in the child are not recorded
    // in the parent; the exit code is what gets across.
    const bool ok = status == ExchangeStatus::SocketFailed && owner.messages.size() == 1 &&
                    owner.messages[0].text == "创建socket失败！" &&
                    owner.messages[0].caption == "Pellan";
    // Leaves at once, without destructors or exit handlers, which might themselves need a
    // descriptor.
    std::_Exit(ok ? 0 : 1);
}

TEST_F(DeviceChannelTest, SocketCreationFailureShowsItsMessage) {
    // The death test runs the call in a child process, so the lowered limit ends with it and later
    // tests can still open sockets.
    EXPECT_EXIT(ExchangeWithoutDescriptors(Settings()), ::testing::ExitedWithCode(0), "");
}

TEST_F(DeviceChannelTest, TheRequestGoesOutInItsWireFormAndEachExchangeHasItsOwnConnection) {
    DeviceChannel channel(Settings());
    Json::Value reply;
    ASSERT_EQ(channel.Exchange(&owner_, MakeRequest(kSystemInfo), kSystemInfo.capacity, reply),
              ExchangeStatus::Replied);
    ASSERT_EQ(channel.Exchange(&owner_, MakeRequest(kWifiState), kWifiState.capacity, reply),
              ExchangeStatus::Replied);
    EXPECT_EQ(reply["turn"].asBool(), true);
    // The simulator works on its own side of the socket, so its records are read only after it has
    // finished with both connections.
    ASSERT_TRUE(headset_.WaitForClosedConnections(2, 5s));
    const auto requests = headset_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The exact bytes matter here: keys in alphabetical order, three blanks of indentation, a
    // blank before the colon and a line end after the closing brace.
    EXPECT_EQ(requests[0], "{\n   \"cmd\" : 4,\n   \"id\" : 1028\n}\n");
    EXPECT_EQ(headset_.ConnectionCount(), 2u);
}

TEST_F(DeviceChannelTest, FollowingBlocksOnOneConnectionAreReadOneByOne) {
    // The scan reply is an acknowledgement, then the list; both may arrive in one read.
    for (Fault fault : {Fault::None, Fault::Pieces}) {
        SCOPED_TRACE(sim::ToString(fault));
        headset_.SetFault(fault);
        DeviceChannel channel(Settings());
        ASSERT_TRUE(channel.Open(&owner_));
        ASSERT_TRUE(channel.Send(MakeRequest(kScanList)));
        Json::Value ack;
        // Must return the acknowledgement alone, even when the list came in the same read; what
        // follows it is kept for the next Receive.
        ASSERT_EQ(channel.Receive(kScanList.capacity, ack), ExchangeStatus::Replied);
        EXPECT_EQ(ack["ok"].asInt(), 1);
        Json::Value list;
        ASSERT_EQ(channel.Receive(kScanList.capacity, list), ExchangeStatus::Replied);
        EXPECT_EQ(list["id"].asInt(), kScanListReplyId);
        EXPECT_EQ(list["wifi"].size(), 4u);
        Json::Value none;
        // After both replies have been handed out there is nothing left, and the channel has to
        // say so instead of returning an old one again.
        EXPECT_EQ(channel.Receive(kScanList.capacity, none), ExchangeStatus::NoReply);
        channel.Close();
    }

    // Exchange drops the second object of such a block, as tested above; separate calls to Receive
    // on the open connection hand it out as the next reply.
    headset_.SetFault(Fault::TwoObjects);
    DeviceChannel channel(Settings());
    ASSERT_TRUE(channel.Open(&owner_));
    ASSERT_TRUE(channel.Send(MakeRequest(kSystemInfo)));
    Json::Value first;
    Json::Value second;
    ASSERT_EQ(channel.Receive(kSystemInfo.capacity, first), ExchangeStatus::Replied);
    ASSERT_EQ(channel.Receive(kSystemInfo.capacity, second), ExchangeStatus::Replied);
    EXPECT_FALSE(first.isMember("second"));
    EXPECT_TRUE(second["second"].asBool());
}

TEST_F(DeviceChannelTest, APeerThatDribblesEndsWithinTheReceiveTimeout) {
    // A peer made by hand, because the reply must trickle in without ever being complete.
    platform::TcpListener peer;
    ASSERT_TRUE(peer.Listen("127.0.0.1", 0));
    test::StopFlag done;
    std::thread dribbler([&] {
        platform::TcpClientSocket connection;
        // The limited wait lets the thread end, and the join below return, even if the channel
        // never connects.
        if (!peer.Accept(connection, 5s)) return;
        // One byte every 20 ms, never a whole reply, until the test is done with it.
        const std::string endless = "{\"id\":1028,\"note\":\"" + std::string(4000, 'x');
        // More than 4000 bytes at 20 ms each last about 80 seconds, far longer than the test may
        // take. Sending fails once the channel has closed the connection, which also ends the
        // loop.
        for (size_t i = 0; i < endless.size(); ++i) {
            if (!connection.SendAll(std::string_view(&endless[i], 1), 1s) || done.WaitFor(20ms))
                break;
        }
    });
    ChannelSettings settings = Settings();
    settings.port = peer.Port();
    settings.receiveTimeout = 300ms;
    DeviceChannel channel(settings);
    Json::Value reply;
    const auto start = std::chrono::steady_clock::now();
    // Either failing status is accepted; what counts is that half a reply is not passed off as a
    // whole one.
    EXPECT_NE(channel.Exchange(&owner_, MakeRequest(kSystemInfo), kSystemInfo.capacity, reply),
              ExchangeStatus::Replied);
    // The time-out covers the whole reply. If each byte restarted it, gaps of 20 ms would never
    // reach 300 ms and the call would go on for as long as the peer does. The extra 500 ms allow
    // for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 500ms);
    // Set before the join, so a dribbler that is still sleeping between bytes wakes and stops.
    done.Set();
    dribbler.join();
}

TEST_F(DeviceChannelTest, WhatIsLeftAfterAReplyDecidesTheNextReceive) {
    struct Case {
        const char* label;
        std::vector<std::string> blocks;
        // One status for each call to Receive, in order, all on the same connection.
        std::vector<ExchangeStatus> expected;
    };
    // Blanks after a reply are padding, so the close that follows gives NoReply, whether they came
    // with the reply or in a block of their own. Blanks with no reply before them are Unparsable,
    // since the peer did send something. In the last row the CR must end the comment: if it ran on
    // to the line feed, "cmd":4 and the closing brace would be swallowed and the first object
    // would not end where it should.
    const Case cases[] = {
        {"blank left after a reply, then close",
         {"{\"id\":1028}\n   \r\n"},
         {ExchangeStatus::Replied, ExchangeStatus::NoReply}},
        {"blank after a reply in a later block, then close",
         {"{\"id\":1028}", "\n   \r\n"},
         {ExchangeStatus::Replied, ExchangeStatus::NoReply}},
        {"a reply of blanks alone", {"   \n"}, {ExchangeStatus::Unparsable}},
        {"a comment ended by CR",
         {"{\"id\":1028, // note\r\"cmd\":4}\n{\"id\":3}\n"},
         {ExchangeStatus::Replied, ExchangeStatus::Replied, ExchangeStatus::NoReply}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The script refers to the current row, so it is replaced on each turn and removed after
        // the loop, before the rows go out of scope while the simulator lives on.
        headset_.SetReplyScript([&](const Json::Value&) { return std::optional(c.blocks); });
        DeviceChannel channel(Settings());
        ASSERT_TRUE(channel.Open(&owner_));
        ASSERT_TRUE(channel.Send(MakeRequest(kSystemInfo)));
        std::vector<Json::Value> replies;
        for (const ExchangeStatus expected : c.expected) {
            Json::Value reply;
            EXPECT_EQ(channel.Receive(kSystemInfo.capacity, reply), expected);
            if (expected == ExchangeStatus::Replied) replies.push_back(reply);
        }
        // The statuses alone would not show whether the member after the comment was read, so this
        // row's values are checked too.
        if (std::string(c.label) == "a comment ended by CR") {
            ASSERT_EQ(replies.size(), 2u);
            EXPECT_EQ(replies[0]["cmd"].asInt(), 4);
            EXPECT_EQ(replies[1]["id"].asInt(), 3);
        }
        channel.Close();
    }
    headset_.SetReplyScript(nullptr);
}

}  // namespace
}  // namespace lumo::device_link
