// The forwards asked of adb's server directly, against a fake server of our own on loopback.
#include "device_link/adb_server_socket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tests/support/fake_adb_server.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using Outcome = AdbServerAnswer::Outcome;

// Names the outcome so that a failed comparison prints a word. The switch has no default, which
// lets the compiler warn about an enumerator without a case; such a value would come out as the
// question mark.
const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::NotSent:
            return "not sent";
        case Outcome::Done:
            return "done";
        case Outcome::Refused:
            return "refused";
        case Outcome::Broken:
            return "broken";
    }
    return "?";
}

TEST(AdbServerPort, TakesTheEnvironmentsPortOnlyWhenItIsOne) {
    struct Case {
        const char* value;
        uint16_t port;
    };
    // A null value stands for a variable that is not set. Both ends of the range, 1 and 65535, are
    // accepted, and a leading zero still reads as decimal, so 05038 gives 5038. Signs, blanks,
    // trailing letters, hex and values past 65535 fall back to 5037 rather than being read in
    // part.
    const Case cases[] = {
        {nullptr, 5037}, {"5038", 5038},  {"1", 1},         {"65535", 65535},
        {"05038", 5038}, {"", 5037},      {"0", 5037},      {"65536", 5037},
        {"99999", 5037}, {"-1", 5037},    {"+5038", 5037},  {" 5038", 5037},
        {"5038 ", 5037}, {"5038x", 5037}, {"0x13ad", 5037}, {"123456", 5037},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AdbServerPortFrom(c.value), c.port) << (c.value ? c.value : "(not set)");
}

TEST(AdbServerPort, AServerElsewhereIsLeftToTheTool) {
    struct Case {
        const char* name;
        const char* value;
        bool local;
    };
    // An address in either variable gives no port at all, while an empty value counts as not set.
    const Case cases[] = {
        {"ADB_SERVER_SOCKET", "tcp:192.168.1.9:5037", false},
        {"ANDROID_ADB_SERVER_ADDRESS", "192.168.1.9", false},
        {"ADB_SERVER_SOCKET", "", true},
        {"ANDROID_ADB_SERVER_ADDRESS", "", true},
    };
    ::setenv("ANDROID_ADB_SERVER_PORT", "5099", 1);
    // The port 5099 comes from ANDROID_ADB_SERVER_PORT, so a row that finds a port also shows that
    // the variable was read and the default not used. Each row removes its own variable before the
    // next one starts.
    for (const Case& c : cases) {
        ::setenv(c.name, c.value, 1);
        const std::optional<uint16_t> port = LocalAdbServerPort();
        EXPECT_EQ(port.has_value(), c.local) << c.name << "=" << c.value;
        if (port) {
            EXPECT_EQ(*port, 5099);
        }
        ::unsetenv(c.name);
    }
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
    EXPECT_EQ(LocalAdbServerPort(), std::optional<uint16_t>(5037));
}

TEST(AdbServerSerial, OnlyPlainNamesAreSent) {
    // 255 characters is the longest name accepted here. The semicolon and the line breaks matter
    // because the serial becomes part of the request text. The length 9 is passed explicitly,
    // since a string built from the plain literal would stop at the embedded zero and test only
    // usb:1-2.
    const std::pair<std::string, bool> cases[] = {
        {"usb:1-2", true},
        {"usb:3-1.4.2", true},
        {"0123456789ABCDEF", true},
        {"192.168.1.5:5555", true},
        {"emulator-5554", true},
        {"adb-R58M_x._tcp", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"usb:1-2;tcp:1", false},
        {"usb:1-2\nhost:kill", false},
        {"usb:1-2\r", false},
        {"usb 1-2", false},
        {std::string("usb:1-2\0x", 9), false},
        {"usb:1-2/", false},
        {"\xC3\xA9", false},
    };
    for (const auto& [serial, safe] : cases) EXPECT_EQ(IsSafeAdbSerial(serial), safe) << serial;
}

class AdbServerSocketTest : public ::testing::Test {
  protected:
    // Each device path has its own port, so an answer for the wrong device would show up as the
    // wrong number.
    void SetUp() override { server_.SetForwardPorts({{"usb:1-2", 40217}, {"usb:3-1.4", 40218}}); }

    test::FakeAdbServer server_;
};

TEST_F(AdbServerSocketTest, ForwardsAndRemovesInAdbsOwnRequests) {
    const AdbServerSocket adb(server_.Port());
    const AdbServerAnswer forward = adb.ForwardAnyPort("usb:1-2", 10086);
    EXPECT_EQ(OutcomeName(forward.outcome), std::string("done"));
    EXPECT_EQ(forward.text, "40217");
    const AdbServerAnswer second = adb.ForwardAnyPort("usb:3-1.4", 10086);
    EXPECT_EQ(second.text, "40218");
    const AdbServerAnswer removal = adb.RemoveForward("usb:1-2", 40217);
    EXPECT_EQ(OutcomeName(removal.outcome), std::string("done"));
    EXPECT_EQ(removal.text, "");
    // Each request opens with its length as four hex digits. The first one counts 12 for
    // host-serial:, 7 for usb:1-2, 9 for :forward:, 6 for tcp:0; and 9 for tcp:10086, 43 in all,
    // which is 002b. Asking for tcp:0 lets the server choose the local port, and that choice comes
    // back as the answer's text.
    EXPECT_EQ(server_.Requests(), (std::vector<std::string>{
                                      "002bhost-serial:usb:1-2:forward:tcp:0;tcp:10086",
                                      "002dhost-serial:usb:3-1.4:forward:tcp:0;tcp:10086",
                                      "0029host-serial:usb:1-2:killforward:tcp:40217",
                                  }));
}

// A FAIL is the server's answer, first or after an OKAY; when it gives no reason, the device's
// state is asked for one.
TEST(AdbServerSocket, ARefusalCarriesTheServersReason) {
    const std::string unauthorized =
        "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
        "Try 'adb kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on "
        "your device.";
    struct Case {
        const char* name;
        std::function<void(test::FakeAdbServer&)> arrange;
        const char* path;
        bool removal;  // else the forward
        std::string text;
        // One when the refusal brings its own reason, two when get-state has to be asked
        // afterwards.
        size_t requests;
    };
    // In the last three rows the first refusal has no text, and the answer to get-state decides
    // the wording: an error there is passed on, a plain state is named, and a state holding a
    // control sequence is left out of the text.
    const Case cases[] = {
        {"in place of the first OKAY",
         [&](test::FakeAdbServer& s) { s.Refuse("usb:1-2", unauthorized); }, "usb:1-2", false,
         unauthorized, 1},
        {"after the first OKAY",
         [](test::FakeAdbServer& s) {
             s.Refuse("usb:1-2", "cannot bind listener: Address already in use (98)", true);
         },
         "usb:1-2", false, "cannot bind listener: Address already in use (98)", 1},
        {"a removal",
         [](test::FakeAdbServer& s) {
             s.Refuse("usb:1-2", "listener 'tcp:40217' not found", true);
         },
         "usb:1-2", true, "listener 'tcp:40217' not found", 1},
        {"no reason, a device it does not have", [](test::FakeAdbServer&) {}, "usb:9-9", false,
         "device 'usb:9-9' not found", 2},
        {"no reason, a device it cannot use",
         [](test::FakeAdbServer& s) { s.Refuse("usb:1-2", "", false, "unauthorized"); }, "usb:1-2",
         false, "the adb server refused; the device is unauthorized", 2},
        {"no reason at all",
         [](test::FakeAdbServer& s) { s.Refuse("usb:1-2", "", false, "\x1b[2J"); }, "usb:1-2", true,
         "the adb server refused without saying why", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeAdbServer server;
        server.SetForwardPorts({{"usb:1-2", 40217}});
        c.arrange(server);
        const AdbServerSocket adb(server.Port());
        const std::string path = c.path;
        const AdbServerAnswer answer =
            c.removal ? adb.RemoveForward(path, 40217) : adb.ForwardAnyPort(path, 10086);
        EXPECT_EQ(OutcomeName(answer.outcome), std::string("refused"));
        EXPECT_EQ(answer.text, c.text);
        const std::vector<std::string> requests = server.Requests();
        // Ends the test on a mismatch, so that requests[1] below is not read out of range. The
        // prefix 001d fits both paths that get there, because usb:1-2 and usb:9-9 are 7 characters
        // long and make 29 with the rest.
        ASSERT_EQ(requests.size(), c.requests);
        if (c.requests == 2) {
            EXPECT_EQ(requests[1], "001dhost-serial:" + path + ":get-state");
        }
    }
}

// Whatever a server does, the request ends within its limit, as a failure that says why.
TEST(AdbServerSocket, AServerOutsideTheProtocolFailsWithinTheLimit) {
    struct Case {
        const char* name;
        std::string bytes;
        bool thenClose;
    };
    // After two OKAYs come four hex digits of length, then that many bytes. 000570000 announces 5
    // bytes and gives port 70000, above 65535; 00x5 cannot be read as a length; 0010device
    // promises 16 bytes and delivers 6; ffff promises 65535.
    const Case cases[] = {
        {"never answers", "", false},
        {"closes at once", "", true},
        {"OKAY, then nothing", "OKAY", false},
        {"garbage instead of OKAY", "HTTP/1.1 400 Bad Request\r\n\r\n", true},
        {"lower-case okay", "okayokay000540217", true},
        {"length ffff, then closes", "OKAYOKAYffff", true},
        {"length ffff, then nothing", "OKAYOKAYffff40217", false},
        {"a length that is not hex", "OKAYOKAY00x540217", true},
        {"a port that is no number", "OKAYOKAY0005hello", true},
        {"a port out of range", "OKAYOKAY000570000", true},
        {"a port of zero", "OKAYOKAY00010", true},
        {"no port at all", "OKAYOKAY", true},
        {"FAIL cut short", "FAIL00", true},
        {"FAIL's message cut short", "FAIL0010device", true},
    };
    constexpr auto kLimit = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeAdbServer server;
        server.AnswerRaw(c.bytes, c.thenClose);
        const AdbServerSocket adb(server.Port(), kLimit);
        const auto start = std::chrono::steady_clock::now();
        const AdbServerAnswer answer = adb.ForwardAnyPort("usb:1-2", 10086);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(OutcomeName(answer.outcome), std::string("broken")) << answer.text;
        EXPECT_FALSE(answer.text.empty());
        // The two seconds are slack for a busy machine. Where the connection stays open, only the
        // limit can end the wait, so those rows must also last at least that long.
        EXPECT_LT(took, kLimit + 2s);
        if (!c.thenClose) {
            EXPECT_GE(took, kLimit) << "ended before its limit: " << answer.text;
        }
        // A broken answer leads to no second try and no get-state.
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

TEST_F(AdbServerSocketTest, ACancelEndsTheWaitForASilentServer) {
    std::atomic<bool> cancel{false};
    server_.AnswerRaw("", false);
    // The flag is raised once the request has arrived, so it is the wait for the answer that gets
    // cut and not the connecting. With a limit of 60 s, ending in under 5 s can only be the
    // cancel's doing.
    server_.OnRequest([&](const std::string&) { cancel = true; });
    AdbServerSocket adb(server_.Port(), 60s);
    adb.SetCancel(&cancel);
    const auto start = std::chrono::steady_clock::now();
    const AdbServerAnswer answer = adb.RemoveForward("usb:1-2", 40217);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(OutcomeName(answer.outcome), std::string("broken"));
    EXPECT_NE(answer.text.find("cancelled"), std::string::npos) << answer.text;
}

// Nothing is sent where nobody listens or when the serial could add to the request.
TEST_F(AdbServerSocketTest, NothingIsSentWithoutAServerOrWithAnUnsafeSerial) {
    const test::RefusingPort nobody;
    const AdbServerAnswer unreached =
        AdbServerSocket(nobody.Port()).ForwardAnyPort("usb:1-2", 10086);
    EXPECT_EQ(OutcomeName(unreached.outcome), std::string("not sent"));
    EXPECT_NE(unreached.text.find(std::to_string(nobody.Port())), std::string::npos)
        << unreached.text;

    const AdbServerSocket adb(server_.Port());
    for (const char* serial : {"usb:1-2;tcp:1", "usb:1-2\n0012host:kill-server", ""}) {
        EXPECT_EQ(OutcomeName(adb.ForwardAnyPort(serial, 10086).outcome), std::string("not sent"))
            << serial;
        EXPECT_EQ(OutcomeName(adb.RemoveForward(serial, 40217).outcome), std::string("not sent"))
            << serial;
    }
    // The fake server was listening for these calls, so an empty list shows that the serials were
    // turned down before anything was written.
    EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace lumo
