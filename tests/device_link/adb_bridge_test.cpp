#include "device_link/adb_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "device_link/connection_doctor.h"
#include "tests/support/fake_adb_server.h"
#include "tests/support/fake_tool.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using Pauses = std::vector<std::chrono::milliseconds>;

// Waits (bounded) until `done` holds, for children that run on after their command.
template <typename Done>
bool Eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

bool Reaped(int pid) {
    return Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); });
}

TEST(AdbBridge, RestartWritesBothBroadcastsIntoAShellInTheAdbFolder) {
    test::FakeAdbFolder folder("Program Files/Lumo");
    Pauses pauses;
    AdbBridge adb(folder.AppDirectory(), [&](std::chrono::milliseconds d) { pauses.push_back(d); });
    EXPECT_EQ(adb.AdbPath(), folder.AppDirectory() + "adb/adb");

    EXPECT_TRUE(adb.RestartHeadsetService());
    EXPECT_EQ(pauses, (Pauses{3000ms, 3000ms}));

    const auto runs = folder.RunsOf("shell");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{adb.AdbPath(), "shell"}));
    EXPECT_EQ(runs[0].cwd, folder.AppDirectory() + "adb");
    EXPECT_EQ(runs[0].fds, "0 1 2");
    // 46 and 47 bytes, exactly as a headset's shell expects them.
    EXPECT_EQ(runs[0].stdinBytes,
              "adb shell am broadcast -a NotifyServiceStop \\r\\n"
              "adb shell am broadcast -a NotifyServiceStart \\r\\n");
    // The shell is ended, not left to wait for more input, and reaped.
    EXPECT_FALSE(runs[0].ended);
    EXPECT_TRUE(Reaped(runs[0].pid));
}

TEST(AdbBridge, ForwardReportsHowItEnded) {
    test::FakeAdbFolder folder("with blanks");
    AdbBridge adb(folder.AppDirectory(), [](std::chrono::milliseconds) {});
    const AdbBridge::Result done = adb.Forward();
    EXPECT_TRUE(done.Succeeded());
    const auto runs = folder.RunsOf("forward");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].ended) << "waited for";
    const auto run = runs[0];
    EXPECT_EQ(run.args, (std::vector<std::string>{"adb", "forward", "tcp:12580", "tcp:10086"}));
    EXPECT_EQ(run.cwd, std::filesystem::current_path().string());
    EXPECT_EQ(run.fds, "0 1 2");
    EXPECT_TRUE(Reaped(run.pid));

    // What a failed forward says and its exit code come back, as adb gave them.
    const std::string refused =
        "adb: error: cannot bind listener: cannot bind to 127.0.0.1:12580: Address already in use "
        "(98)\n";
    ::setenv("LUMO_FAKE_OUTPUT", refused.c_str(), 1);
    ::setenv("LUMO_FAKE_EXIT", "1", 1);
    const AdbBridge::Result failed = adb.Forward();
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.output, refused);
    EXPECT_FALSE(failed.Succeeded());
}

TEST(AdbBridge, ACommandThatHangsIsEndedAtItsLimit) {
    test::FakeAdbFolder folder;
    folder.SetBehaviour("linger");
    ::setenv("LUMO_FAKE_OUTPUT", "List of devices attached\n", 1);
    AdbBridge adb(folder.AppDirectory(), [](std::chrono::milliseconds) {});
    const AdbBridge::Result result = adb.Run("adb devices -l", 300ms);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, -1) << "ended for taking too long";
    EXPECT_EQ(result.output, "List of devices attached\n");
    const auto runs = folder.RunsOf("devices");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].ended);
    EXPECT_TRUE(Reaped(runs[0].pid));
}

TEST(AdbBridge, RunAndCollectReturnsAllOutputAndPassesQuotedBlanksAsOneArgument) {
    test::FakeAdbFolder folder;
    // Longer than one read, with a character that a read may cut in two.
    std::string output;
    for (int i = 0; i < 400; ++i) output += "line " + std::to_string(i) + " 安装\n";
    output += "Success\n";
    ::setenv("LUMO_FAKE_OUTPUT", output.c_str(), 1);
    AdbBridge adb(folder.AppDirectory(), [](std::chrono::milliseconds) {});
    const auto collected = adb.RunAndCollect("adb install \"/tmp/My Games/game one.apk\"");
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(*collected, output);
    const auto runs = folder.RunsOf("install");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args,
              (std::vector<std::string>{"adb", "install", "/tmp/My Games/game one.apk"}));
    EXPECT_TRUE(Reaped(runs[0].pid));
}

TEST(AdbBridge, FailsWhenAdbIsMissingOrItsShellSaysNothing) {
    test::FakeAdbFolder folder;
    Pauses pauses;
    AdbBridge adb(folder.AppDirectory(), [&](std::chrono::milliseconds d) { pauses.push_back(d); });

    folder.SetBehaviour("silent");  // the shell ends without answering: the read fails
    EXPECT_FALSE(adb.RestartHeadsetService());
    EXPECT_EQ(pauses, (Pauses{3000ms}));
    const auto runs = folder.RunsOf("shell");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(Reaped(runs[0].pid));

    folder.RemoveAdb();
    EXPECT_FALSE(adb.Forward().started);
    EXPECT_FALSE(adb.RestartHeadsetService());
    EXPECT_FALSE(adb.RunAndCollect("adb install x.apk").has_value());
    EXPECT_EQ(folder.Runs().size(), 1u);
}

// The headset's name comes from adb's listing, which is not ours: whatever it holds reaches
// adb as the one argument after "-s", and nothing in it is ever read as a command.
TEST(AdbBridge, ADeviceNameReachesAdbAsOneArgumentWhateverItHolds) {
    // As the fake records an argument: backslashes doubled, a tab as "\t".
    const auto recorded = [](const std::string& text) {
        std::string out;
        for (const char c : text)
            out += c == '\\'   ? std::string("\\\\")
                   : c == '\t' ? std::string("\\t")
                               : std::string(1, c);
        return out;
    };
    const std::string devices[] = {
        "usb:1-2 \"x", "usb:$(id)",      "usb:`touch pwned`;x", "usb:1-2 3",
        "usb:a\\",     "usb:a\\\"b\\\\", "usb:'x' \"y\"",       "usb:\t1",
    };
    for (const std::string& device : devices) {
        SCOPED_TRACE(device);
        test::FakeAdbFolder folder("with blanks");
        const AdbBridge adb(folder.AppDirectory(), [](std::chrono::milliseconds) {});
        EXPECT_TRUE(adb.Forward(device).Succeeded());
        EXPECT_TRUE(adb.RestartHeadsetService(device));
        const auto forwards = folder.RunsOf("forward");
        ASSERT_EQ(forwards.size(), 1u);
        EXPECT_EQ(forwards[0].args,
                  (std::vector<std::string>{"adb", "-s", recorded(device), "forward", "tcp:12580",
                                            "tcp:10086"}));
        const auto shells = folder.RunsOf("shell");
        ASSERT_EQ(shells.size(), 1u);
        EXPECT_EQ(shells[0].args,
                  (std::vector<std::string>{adb.AdbPath(), "-s", recorded(device), "shell"}));
        EXPECT_EQ(folder.Runs().size(), 2u) << "nothing else ran";
        EXPECT_FALSE(std::filesystem::exists(folder.Path() / "adb" / "pwned"));
    }
}

// The forward and its removal go to adb's server when one answers; the tool is run only when
// no server is reached, the serial is not safe to send, or adb is told of a server elsewhere.
TEST(AdbBridge, ForwardsGoToTheAdbServerAndToTheToolOnlyWhenItCannotBeAsked) {
    enum class Server { Answering, Nobody, Elsewhere };
    struct Case {
        const char* name;
        std::string device;
        Server server;
        bool asked;  // the server, else the tool
    };
    const Case cases[] = {
        {"a server answers", "usb:1-2", Server::Answering, true},
        {"no server listens", "usb:1-2", Server::Nobody, false},
        {"a serial that could add to the request", "usb:1-2;tcp:1", Server::Answering, false},
        {"adb's server lies elsewhere", "usb:1-2", Server::Elsewhere, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeAdbFolder folder;
        test::FakeAdbServer server;
        // Each gives its own port, so the answer tells who gave it.
        server.SetForwardPorts({{c.device, 40217}});
        folder.SetForwardPorts({{c.device, 40300}});
        if (c.server != Server::Nobody) folder.UseAdbServer(server.Port());
        if (c.server == Server::Elsewhere) ::setenv("ADB_SERVER_SOCKET", "tcp:192.168.1.9:5037", 1);
        const AdbBridge adb(folder.AppDirectory());

        const AdbBridge::Result forward = adb.ForwardAnyPort(c.device);
        EXPECT_TRUE(forward.Succeeded()) << forward.output;
        EXPECT_EQ(forward.output, c.asked ? "40217\n" : "40300\n");
        const uint16_t port = ParseForwardedPort(forward.output).value_or(0);
        const AdbBridge::Result removal = adb.RemoveForward(c.device, port);
        EXPECT_TRUE(removal.Succeeded()) << removal.output;
        EXPECT_EQ(removal.output, "");

        EXPECT_EQ(server.Requests().size(), c.asked ? 2u : 0u);
        std::vector<std::vector<std::string>> ran;
        for (const test::FakeRun& run : folder.RunsOf("forward")) ran.push_back(run.args);
        if (c.asked) {
            EXPECT_TRUE(ran.empty());
        } else {
            EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{
                               {"adb", "-s", c.device, "forward", "tcp:0", "tcp:10086"},
                               {"adb", "-s", c.device, "forward", "--remove", "tcp:40300"}}));
        }
    }
}

// A refusal by the server reads as the tool's own report of it, so that the diagnosis and
// lumoctl's line take it the same way.
TEST(AdbBridge, TheServersRefusalReadsAsTheToolsAndIsDiagnosedAlike) {
    struct Case {
        const char* name;
        const char* listed;  // the headset's state in adb's listing
        std::string message;
        bool afterOkay;
        HeadsetHealth health;
    };
    const Case cases[] = {
        {"debugging not allowed", "unauthorized",
         "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
         "Try 'adb kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on "
         "your device.",
         false, HeadsetHealth::Unauthorized},
        {"port taken", "device",
         "cannot bind listener: cannot bind to 127.0.0.1:0: Address already in use (98)", true,
         HeadsetHealth::PortTaken},
        {"several devices", "device", "more than one device/emulator", false,
         HeadsetHealth::SeveralDevices},
        {"gone since the listing", "device", "device 'usb:1-2' not found", false,
         HeadsetHealth::ForwardFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeAdbFolder folder;
        const AdbBridge adb(folder.AppDirectory());
        // The tool first, where no server is reached: the words adb itself prints.
        ::setenv("LUMO_FAKE_FORWARD_OUTPUT", ("adb: error: " + c.message + "\n").c_str(), 1);
        ::setenv("LUMO_FAKE_FORWARD_EXIT", "1", 1);
        const AdbBridge::Result byTool = adb.ForwardAnyPort("usb:1-2");
        ASSERT_EQ(folder.RunsOf("forward").size(), 1u);

        test::FakeAdbServer server;
        server.Refuse("usb:1-2", c.message, c.afterOkay);
        folder.UseAdbServer(server.Port());
        const AdbBridge::Result byServer = adb.ForwardAnyPort("usb:1-2");
        EXPECT_EQ(folder.RunsOf("forward").size(), 1u) << "the server was asked, not the tool";
        EXPECT_EQ(server.Requests().size(), 1u);

        EXPECT_TRUE(byServer.started);
        EXPECT_EQ(byServer.exitCode, 1);
        EXPECT_EQ(byServer.exitCode, byTool.exitCode);
        EXPECT_EQ(byServer.output, byTool.output);
        const AdbDevice headset{"0123456789ABCDEF", c.listed, "usb:1-2"};
        EXPECT_STREQ(ToString(ClassifyListedHeadset(headset, byServer, std::nullopt).health),
                     ToString(c.health));
        EXPECT_STREQ(ToString(ClassifyListedHeadset(headset, byTool, std::nullopt).health),
                     ToString(c.health));
    }
}

}  // namespace
}  // namespace lumo
