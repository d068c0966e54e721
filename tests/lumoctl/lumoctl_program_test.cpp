// The real lumoctl program against several simulated headsets, each on its own port, behind
// the fake adb: it lists their USB paths and forwards each path to its headset's port.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "device_link/json_wire.h"
#include "device_link/message_index.h"
#include "platform/process.h"
#include "tests/lumoctl/lumoctl_program_fixture.h"
#include "tests/support/fake_adb_server.h"
#include "tests/support/fake_tool.h"
#include "tools/headset_sim/headset_simulator.h"

// Runs the built lumoctl as a child process and judges it from three sides: its exit status and
// printed lines, the state and requests the simulators hold, and the commands the fake adb
// recorded. Attach() comes before the runs that need a headset, since it starts the simulators and
// tells the fake adb which port belongs to which path. Requests and adb runs pile up during a
// test, so tests that run several cases count from a starting point or attach fresh simulators.
// The statuses expected are 0 for success, 1 when a headset fails or none is attached, 2 for a
// command line that cannot be carried out as given, and 130 after Ctrl-C.
extern char** environ;

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LumoctlProgramTest;
using test::ParseObject;
using test::ProgramRun;
using test::RequestKinds;

// The order must treat the parts of a path as numbers: compared as text, usb:1-10 would come
// before usb:1-2.
TEST_F(LumoctlProgramTest, DevicesAndInfoOfThreeHeadsetsComeInUsbPathOrder) {
    // adb lists them in an order of its own; the output follows the USB paths.
    Attach({"usb:1-10", "usb:1-2", "usb:1-1"});

    const ProgramRun devices = Run({"--json", "devices"});
    EXPECT_EQ(devices.exitCode, 0) << devices.output;
    const std::vector<Json::Value> listed = JsonLines(devices);
    // Fatal, because the loop below indexes three entries.
    ASSERT_EQ(listed.size(), 3u) << devices.output;
    const std::string order[] = {"usb:1-1", "usb:1-2", "usb:1-10"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i]["device"].asString(), order[i]);
        EXPECT_EQ(listed[i]["state"].asString(), "ready");
        EXPECT_EQ(listed[i]["name"].asString(), "Lumo VR One " + order[i]);
        EXPECT_TRUE(listed[i]["ok"].asBool());
    }

    const ProgramRun info = Run({"--all", "--json", "info"});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    const std::vector<Json::Value> infos = JsonLines(info);
    ASSERT_EQ(infos.size(), 3u) << info.output;
    for (size_t i = 0; i < 3; ++i) {
        // The expected values come from the simulator at that path. Attach() gives each one its
        // own name, system and SDK, so an answer credited to the wrong headset is noticed.
        const sim::HeadsetState state = Sim(order[i]).State();
        EXPECT_EQ(infos[i]["device"].asString(), order[i]);
        EXPECT_EQ(infos[i]["name"].asString(), state.module);
        EXPECT_EQ(infos[i]["system"].asString(), state.system);
        EXPECT_EQ(infos[i]["sdk"].asInt(), state.sdk);
    }
    // The about request went out as the window sends it, byte for byte.
    const std::string aboutBytes = "{\n   \"cmd\" : 4,\n   \"id\" : 1028\n}\n";
    for (const std::string& path : order) {
        const std::vector<std::string> requests = Sim(path).Requests();
        ASSERT_FALSE(requests.empty()) << path;
        // The last request is the one compared, because the devices run before it may have left
        // requests of its own.
        EXPECT_EQ(requests.back(), aboutBytes) << path;
    }

    const ProgramRun human = Run({"--all", "info"});
    ASSERT_EQ(human.lines.size(), 3u) << human.output;
    // usb:1-1 was attached third, so Attach() gave it system LUMO_OS_1.4.3 and SDK 24 + 3 = 27.
    // The numbers follow the order of attaching while the lines follow the paths.
    EXPECT_EQ(human.lines[0], "usb:1-1: Lumo VR One usb:1-1, system LUMO_OS_1.4.3, SDK 27");
    EXPECT_EQ(human.lines[2].rfind("usb:1-10: ", 0), 0u) << human.lines[2];
}

// No headset attached: every command says so and fails, devices included; with --json as a
// JSON error.
TEST_F(LumoctlProgramTest, WithoutAHeadsetEveryCommandSaysSo) {
    // The fake adb then answers with its heading and no devices, so adb itself works and just the
    // headsets are absent.
    Attach({});
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"devices"}, {"--all", "info"}}) {
        const ProgramRun run = Run(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments.back();
        // The whole list of lines is compared, so a second message or a partial result would fail
        // too.
        EXPECT_EQ(run.lines, std::vector<std::string>{"lumoctl: no headset attached"})
            << run.output;
    }
    const ProgramRun json = Run({"--json", "devices"});
    EXPECT_EQ(json.exitCode, 1);
    // The exact text is compared: members in name order, no spaces, and no "device", since the
    // failure belongs to the run and not to a headset.
    EXPECT_EQ(json.lines,
              std::vector<std::string>{R"({"error":{"code":"no_headset","message":"no headset )"
                                       R"(attached"},"ok":false,"schema":1})"})
        << json.output;
}

// Checks the effect as well as the report: the volume must have changed inside both simulators.
TEST_F(LumoctlProgramTest, VolumeOnAllReachesEveryHeadset) {
    Attach({"usb:2-1", "usb:2-2"});
    const ProgramRun run = Run({"--all", "volume", "9"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{"usb:2-1: volume set to 9", "usb:2-2: volume set to 9"}));
    for (const char* path : {"usb:2-1", "usb:2-2"}) {
        EXPECT_EQ(Sim(path).State().volume, 9) << path;
        // One request per headset: setting the volume does not read it first.
        ASSERT_EQ(Sim(path).Requests().size(), 1u) << path;
        EXPECT_EQ(Sim(path).Requests()[0],
                  "{\n   \"cmd\" : 1,\n   \"id\" : 1025,\n   \"volume\" : 9\n}\n")
            << path;
    }
}

// Every command on one headset sends the window's requests, in the window's order.
TEST_F(LumoctlProgramTest, EachCommandSendsThePagesRequests) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::pair<int, int>> requests;
    };
    // Each pair is id, then cmd. Reading and setting the volume share id 1025, so the cmd alone
    // tells them apart. The rows run against one headset and depend on their order: "wifi off"
    // makes the next "wifi on" find the radio off and send the switch, and the row after it finds
    // the radio on and just asks.
    const Case cases[] = {
        {{"info"}, {{1028, 4}}},
        {{"volume"}, {{1025, 0}}},
        {{"volume", "0"}, {{1025, 1}}},
        {{"clock"}, {{1026, 2}}},
        {{"clock", "--sync"}, {{1027, 3}, {1026, 2}}},
        {{"wifi", "list"}, {{1036, 12}}},
        {{"wifi", "off"}, {{1035, 11}}},
        {{"wifi", "on"}, {{1039, 15}, {1034, 10}}},  // the radio is off by then
        {{"wifi", "on"}, {{1039, 15}}},              // already on: nothing to switch
        {{"doctor"}, {{1028, 4}}},
    };
    Attach({"usb:3-1"});
    for (const Case& c : cases) {
        // The simulator keeps the requests of all rows, so the count taken here marks where this
        // row's begin.
        const size_t before = Sim("usb:3-1").Requests().size();
        const ProgramRun run = Run(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << c.arguments.front() << ": " << run.output;
        std::vector<std::pair<int, int>> sent = RequestKinds(Sim("usb:3-1"));
        // Drops the requests of the earlier rows, leaving what this run sent, in order.
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        EXPECT_EQ(sent, c.requests)
            << c.arguments.front() << " " << (c.arguments.size() > 1 ? c.arguments[1] : "");
    }
    // The end state shows that the requests took effect: volume 0 from the third row, and the
    // radio on again after the off and on rows.
    EXPECT_EQ(Sim("usb:3-1").State().volume, 0);
    EXPECT_TRUE(Sim("usb:3-1").State().wifiOn);
}

TEST_F(LumoctlProgramTest, JsonOfEachCommandCarriesItsResult) {
    Attach({"usb:4-1"});
    // The state is copied, changed and set back whole. It is kept because the network checks below
    // take their expected values from it.
    sim::HeadsetState state = Sim("usb:4-1").State();
    state.volume = 12;
    Sim("usb:4-1").SetState(state);

    // at(0) throws when the run printed nothing, which gtest reports as a failure of this test.
    const Json::Value volume = ParseObject(Run({"--json", "volume"}).lines.at(0));
    EXPECT_EQ(volume["volume"].asInt(), 12);
    EXPECT_EQ(volume["device"].asString(), "usb:4-1");

    const std::vector<Json::Value> list = JsonLines(Run({"--json", "wifi", "list"}));
    ASSERT_EQ(list.size(), 1u);
    const Json::Value& networks = list[0]["networks"];
    ASSERT_EQ(networks.size(), state.networks.size());
    // The connected network comes first, as in the window's list.
    EXPECT_TRUE(networks[0]["connected"].asBool());
    // Finds the connected network in the simulator's own list, wherever it stands there. The
    // result is dereferenced directly, so the state must hold a connected network.
    EXPECT_EQ(
        networks[0]["ssid"].asString(),
        std::find_if(state.networks.begin(), state.networks.end(), [](const sim::WifiNetwork& n) {
            return n.connected;
        })->ssid);

    const std::vector<Json::Value> clock = JsonLines(Run({"--json", "clock", "--sync"}));
    ASSERT_EQ(clock.size(), 1u);
    EXPECT_TRUE(clock[0]["synced"].asBool());
    // The text depends on when the test runs, so it is enough that there is one.
    EXPECT_FALSE(clock[0]["local"].asString().empty());
}

// One headset of three fails: its error is reported, the others are done, the status is 1.
TEST_F(LumoctlProgramTest, OneFailingHeadsetFailsTheRunButNotTheOthers) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> states;
        bool refuses;       // the middle headset's service refuses the volume
        const char* state;  // what the failing line says of the headset, empty for nothing
    };
    // Two ways to fail: the service is reached and refuses, or adb lists the headset as
    // unauthorized. In both the headsets before and after it must still be served.
    const Case cases[] = {
        {"refusing service", {}, true, ""},
        {"debugging not allowed", {{"usb:5-2", "unauthorized"}}, false, "unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Attach() appends to headsets_, and Sim() returns the first match for a path. Without
        // clearing, the second case would look at the simulators of the first.
        headsets_.clear();
        Attach({"usb:5-1", "usb:5-2", "usb:5-3"}, c.states);
        if (c.refuses) {
            Sim("usb:5-2").SetReplyScript(
                [](const Json::Value& request) -> std::optional<std::vector<std::string>> {
                    // Just the volume change is refused; other commands get no scripted reply.
                    if (request["cmd"].asInt() != 1) return std::nullopt;
                    return std::vector<std::string>{R"({"id": 1025, "cmd": 1, "ok": 0})"};
                });
        }
        const ProgramRun run = Run({"--all", "--json", "volume", "4"});
        EXPECT_EQ(run.exitCode, 1) << run.output;
        const std::vector<Json::Value> lines = JsonLines(run);
        ASSERT_EQ(lines.size(), 3u) << run.output;
        EXPECT_TRUE(lines[0]["ok"].asBool());
        EXPECT_FALSE(lines[1]["ok"].asBool());
        EXPECT_FALSE(lines[1]["error"]["code"].asString().empty()) << run.output;
        EXPECT_FALSE(lines[1]["error"]["message"].asString().empty()) << run.output;
        // jsoncpp reads an absent member as null and turns null into an empty string, so the first
        // case also holds when the line has no "state" at all.
        EXPECT_EQ(lines[1]["state"].asString(), c.state);
        EXPECT_TRUE(lines[2]["ok"].asBool());
        EXPECT_EQ(Sim("usb:5-1").State().volume, 4);
        EXPECT_EQ(Sim("usb:5-3").State().volume, 4);
        // Shows that the failure is real. This needs a starting volume other than 4.
        EXPECT_NE(Sim("usb:5-2").State().volume, 4);
    }
}

TEST_F(LumoctlProgramTest, BadInputEndsWithTwoBeforeAdbRuns) {
    // A working headset is attached so that the failures come from the arguments and not from a
    // missing device.
    Attach({"usb:6-1"});
    // Besides unknown words and values out of range, the rows cover options that exclude each
    // other, options given to the wrong command, and files that are missing or empty. A flash is
    // refused for --all and for two --device options. usb:6-2 is not attached, which does not
    // matter because adb is not asked.
    const std::vector<std::string> cases[] = {
        {},
        {"volume", "16"},
        {"volume", "-1"},
        {"volume", "loud"},
        {"volume", "3", "4"},
        {"frobnicate"},
        {"wifi", "sideways"},
        {"wifi"},
        {"info", "extra"},
        {"info", "--sync"},
        {"--jobs", "0", "info"},
        {"--jobs", "many", "info"},
        {"--all", "--device", "usb:6-1", "info"},
        {"--bogus", "info"},
        {"wifi", "join"},
        {"wifi", "forget"},
        {"wifi", "join", "HomeNet-5G", "--password-file", "/nonexistent/password"},
        {"wifi", "join", "HomeNet-5G", "--password-file", "/dev/null"},
        {"wifi", "join", "HomeNet-5G", "--password-file", "/dev/null", "--password-stdin"},
        {"--password-stdin", "info"},
        {"install"},
        {"install", "/nonexistent/game.apk"},
        {"update"},
        {"update", "--flash"},
        {"update", "--ota", "--flash", "--yes"},
        {"update", "--ota", "--yes"},
        {"--all", "update", "--flash", "--yes"},
        {"--device", "usb:6-1", "--device", "usb:6-2", "update", "--flash", "--yes"},
        {"info", "--yes"},
        {"--timeout", "0", "info"},
        {"--timeout", "-5", "info"},
        {"-q", "-v", "info"},
        {"help", "frobnicate"},
    };
    // Where the line says exactly what is wrong.
    const std::map<std::vector<std::string>, std::string> said = {
        {{"volume", "-1"}, "lumoctl: the volume is a whole number from 0 to 15, not '-1'"},
        {{"wifi", "join"},
         "lumoctl: usage: lumoctl [options] wifi join SSID [--password-file "
         "FILE|--password-stdin]"},
        {{"wifi", "forget"}, "lumoctl: usage: lumoctl [options] wifi forget SSID"},
    };
    for (const auto& arguments : cases) {
        const ProgramRun run = Run(arguments);
        std::string given;
        // Joins the arguments so that a failure message shows which command line it was.
        for (const std::string& argument : arguments) given += argument + " ";
        EXPECT_EQ(run.exitCode, 2) << given << run.output;
        ASSERT_FALSE(run.lines.empty()) << given;
        EXPECT_EQ(run.lines.front().rfind("lumoctl: ", 0), 0u) << given << run.output;
        // The exact wording is compared for the rows listed in `said`; for the others the prefix
        // is enough.
        if (const auto line = said.find(arguments); line != said.end()) {
            EXPECT_EQ(run.lines.front(), line->second) << given;
        }
    }
    // With --json the same errors are JSON on standard output.
    const ProgramRun json = Run({"--json", "volume", "16"});
    EXPECT_EQ(json.exitCode, 2);
    ASSERT_EQ(json.lines.size(), 1u) << json.output;
    const Json::Value error = ParseObject(json.lines[0]);
    EXPECT_EQ(error["schema"].asInt(), 1);
    EXPECT_FALSE(error["ok"].asBool());
    EXPECT_EQ(error["error"]["code"].asString(), "usage");
    // The JSON message is the same sentence without the "lumoctl: " prefix of the plain form.
    EXPECT_EQ(error["error"]["message"].asString(),
              "the volume is a whole number from 0 to 15, not '16'");
    // Checked once at the end, this covers all the runs above, because the fake adb's record is
    // not cleared in between.
    EXPECT_TRUE(adb_.Runs().empty());
    EXPECT_TRUE(Sim("usb:6-1").Requests().empty());
}

TEST_F(LumoctlProgramTest, EveryForwardIsRemovedAndTheWindowsPortIsLeftAlone) {
    Attach({"usb:7-1", "usb:7-2", "usb:7-3"});
    // Two jobs for three headsets, so a job has to be used again after its first headset.
    const ProgramRun run = Run({"--all", "--jobs", "2", "info"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::vector<std::string>> forwards;
    std::vector<std::vector<std::string>> removals;
    for (const test::FakeRun& forward : adb_.RunsOf("forward")) {
        // The first argument is the program's name and is skipped. What remains is "-s", path,
        // "forward", then either "--remove" and a port or the two ports, so index 3 tells a
        // removal from a forward. The size test comes first to keep the index in range.
        const std::vector<std::string> args(forward.args.begin() + 1, forward.args.end());
        (args.size() > 4 && args[3] == "--remove" ? removals : forwards).push_back(args);
        // The number is searched for inside each argument, so it is caught in forwards and
        // removals alike.
        for (const std::string& arg : forward.args)
            EXPECT_EQ(arg.find("12580"), std::string::npos) << arg;
    }
    // The jobs overlap, so the order of adb's calls is not fixed; sorting makes the comparison
    // independent of it.
    std::sort(forwards.begin(), forwards.end());
    std::sort(removals.begin(), removals.end());
    std::vector<std::vector<std::string>> expectedForwards;
    std::vector<std::vector<std::string>> expectedRemovals;
    for (const char* path : {"usb:7-1", "usb:7-2", "usb:7-3"}) {
        // tcp:0 asks adb to pick a free local port. The fake adb answers with the simulator's own
        // port, so the removal must name that port and not tcp:0.
        expectedForwards.push_back({"-s", path, "forward", "tcp:0", "tcp:10086"});
        expectedRemovals.push_back(
            {"-s", path, "forward", "--remove", "tcp:" + std::to_string(Sim(path).Port())});
    }
    std::sort(expectedRemovals.begin(), expectedRemovals.end());
    EXPECT_EQ(forwards, expectedForwards);
    EXPECT_EQ(removals, expectedRemovals);
}

// With adb's server answering, lumoctl asks it for the forwards and their removal: the adb tool
// only lists. A refusal is reported for its headset in the words adb would have used.
TEST_F(LumoctlProgramTest, ForwardsAreAskedOfTheAdbServerWhenOneAnswers) {
    Attach({"usb:16-1", "usb:16-2", "usb:16-3"});
    test::FakeAdbServer server;
    // The fake server gets the same path-to-port table that Attach() gave the fake tool, so a
    // forward made either way reaches the right simulator.
    std::map<std::string, uint16_t> ports;
    for (const char* path : {"usb:16-1", "usb:16-2", "usb:16-3"}) ports[path] = Sim(path).Port();
    server.SetForwardPorts(ports);
    // The refusal has several lines, of which the result below must carry just the first.
    server.Refuse("usb:16-2",
                  "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                  "Try 'adb kill-server' if that seems wrong.\nOtherwise check for a confirmation "
                  "dialog on your device.");
    adb_.UseAdbServer(server.Port());

    const ProgramRun run = Run({"--all", "--jobs", "3", "--json", "info"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::vector<Json::Value> lines = JsonLines(run);
    ASSERT_EQ(lines.size(), 3u) << run.output;
    // The first and third headset succeed around the refused one. Their names are looked up by the
    // path each line reports, which ties the answer to the headset.
    for (const size_t i : {0u, 2u}) {
        EXPECT_TRUE(lines[i]["ok"].asBool()) << run.output;
        EXPECT_EQ(lines[i]["name"].asString(), Sim(lines[i]["device"].asString()).State().module);
    }
    EXPECT_FALSE(lines[1]["ok"].asBool());
    EXPECT_EQ(lines[1]["state"].asString(), "forward_failed");
    // The server's first line appears with "adb: error: " in front, and the advice after it is
    // dropped.
    EXPECT_EQ(lines[1]["error"]["message"].asString(),
              "adb could not forward a port: adb: error: device unauthorized.");
    // Without a forward there is no way to the headset's service, so nothing may have arrived
    // there.
    EXPECT_TRUE(Sim("usb:16-2").Requests().empty());

    // The tool is still started once to list the devices, but forwards and removals must go
    // through the server.
    EXPECT_TRUE(adb_.RunsOf("forward").empty()) << "adb was started for a forward";
    EXPECT_EQ(adb_.RunsOf("devices").size(), 1u);
    // adb's server protocol puts the length before each request as four hexadecimal digits. The
    // forward for usb:16-1 is 44 characters long, which gives "002c". Four digits and the
    // terminator fit the buffer of 8.
    const auto framed = [](const std::string& request) {
        char length[8];
        std::snprintf(length, sizeof length, "%04zx", request.size());
        return length + request;
    };
    std::vector<std::string> expected;
    for (const char* path : {"usb:16-1", "usb:16-2", "usb:16-3"}) {
        expected.push_back(framed("host-serial:" + std::string(path) + ":forward:tcp:0;tcp:10086"));
    }
    // usb:16-2 is left out: its forward was refused, so there is nothing to remove. That makes
    // three forwards and two removals, five requests in all.
    for (const char* path : {"usb:16-1", "usb:16-3"}) {
        expected.push_back(framed("host-serial:" + std::string(path) +
                                  ":killforward:tcp:" + std::to_string(Sim(path).Port())));
    }
    std::vector<std::string> requests = server.Requests();
    // With three jobs the requests arrive in no fixed order, so both lists are sorted before they
    // are compared.
    std::sort(requests.begin(), requests.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requests, expected);
}

// Ctrl-C while a headset keeps lumoctl waiting: the forward it holds is removed all the same.
TEST_F(LumoctlProgramTest, AnInterruptedRunRemovesItsForwards) {
    Attach({"usb:14-1"});
    // Set before lumoctl starts, so the very first request goes unanswered and the program is
    // still waiting when the signal comes.
    Sim("usb:14-1").SetFault(sim::Fault::Silence);
    // The child is started by hand because Run() returns after the program has ended, and this
    // test needs its process id while it is running.
    platform::SpawnRequest request;
    request.program = (adb_.Path() / "lumoctl").string();
    request.argv = {request.program, "info"};
    request.passLumoSettings = true;
    request.input = platform::ChildInput::Null;
    request.output = platform::ChildOutput::Null;
    auto lumoctl = platform::ChildProcess::Start(request);
    ASSERT_NE(lumoctl, nullptr);
    // A request at the simulator proves that the forward is in place. A signal sent earlier could
    // end the run before there was anything to remove.
    ASSERT_TRUE(Sim("usb:14-1").WaitForRequests(1, 20s));
    const auto interrupted = std::chrono::steady_clock::now();
    ::kill(lumoctl->Pid(), SIGINT);
    const bool ended = lumoctl->WaitFor(5s);
    // A program that hangs is ended before the fatal check leaves the test, so it does not outlive
    // it.
    if (!ended) lumoctl->Terminate();
    ASSERT_TRUE(ended) << "still waiting for the silent headset after Ctrl-C";
    // The interrupt must cut the wait short rather than let it run out.
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2s);
    // The usual shell convention for an end by a signal: 128 + 2 = 130.
    EXPECT_EQ(lumoctl->Wait(), 128 + SIGINT);
    std::vector<std::string> removal;
    // The arguments are kept whole here, program name included, which is why the expected list
    // starts with "adb". It also shows that the removal names the port that was forwarded.
    for (const test::FakeRun& forward : adb_.RunsOf("forward")) {
        if (std::find(forward.args.begin(), forward.args.end(), "--remove") != forward.args.end())
            removal = forward.args;
    }
    EXPECT_EQ(removal, (std::vector<std::string>{"adb", "-s", "usb:14-1", "forward", "--remove",
                                                 "tcp:" + std::to_string(Sim("usb:14-1").Port())}));
}

TEST_F(LumoctlProgramTest, OneDeviceIsAddressedByItsUsbPath) {
    Attach({"usb:8-1", "usb:8-2"});
    const ProgramRun run = Run({"--device", "usb:8-2", "volume", "5"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Sim("usb:8-2").State().volume, 5);
    // The other attached headset must not be contacted, not even to look at it.
    EXPECT_TRUE(Sim("usb:8-1").Requests().empty());

    // Several headsets and no choice: nothing is sent, and the user is told how to choose.
    const ProgramRun ambiguous = Run({"info"});
    // Status 2, as for a usage error: the command line has to change before it can work. The
    // message lists the paths to choose from.
    EXPECT_EQ(ambiguous.exitCode, 2) << ambiguous.output;
    EXPECT_NE(ambiguous.output.find("usb:8-1, usb:8-2"), std::string::npos) << ambiguous.output;
    EXPECT_TRUE(Sim("usb:8-1").Requests().empty());

    // A path adb does not list fails that headset alone.
    const ProgramRun missing =
        Run({"--json", "--device", "usb:9-9", "--device", "usb:8-1", "info"});
    // One success does not hide the failure. The lines follow path order, not the order of the
    // options: usb:9-9 was given first and is reported second.
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    const std::vector<Json::Value> lines = JsonLines(missing);
    ASSERT_EQ(lines.size(), 2u) << missing.output;
    EXPECT_EQ(lines[0]["device"].asString(), "usb:8-1");
    EXPECT_TRUE(lines[0]["ok"].asBool());
    EXPECT_EQ(lines[1]["device"].asString(), "usb:9-9");
    EXPECT_EQ(lines[1]["state"].asString(), "not_listed");
}

// The password comes from a file or standard input, reaches every headset and nothing else:
// not lumoctl's arguments, not adb's, not the output.
TEST_F(LumoctlProgramTest, JoinTakesThePasswordFromAFileOrStandardInputAndShowsItNowhere) {
    const std::string password = "home-pw";
    const fs::path file = adb_.Path() / "password.txt";
    // Just the first line counts, without its carriage return. Had the rest been read too, the
    // request bytes checked below would differ.
    std::ofstream(file) << password << "\r\nnot this line\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> input;
    };
    // Both rows must lead to the same requests; they differ in where the password comes from.
    const Case cases[] = {
        {"file",
         {"--all", "--json", "wifi", "join", "HomeNet-5G", "--password-file", file.string()},
         std::nullopt},
        {"standard input",
         {"--all", "--json", "wifi", "join", "HomeNet-5G", "--password-stdin"},
         password + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh simulators for each row: Sim() would otherwise find those of the first row, which
        // have already joined and hold a request.
        headsets_.clear();
        Attach({"usb:10-1", "usb:10-2"});
        const ProgramRun run = Run(c.arguments, c.input);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::vector<Json::Value> lines = JsonLines(run);
        ASSERT_EQ(lines.size(), 2u) << run.output;
        for (const char* path : {"usb:10-1", "usb:10-2"}) {
            const sim::HeadsetState state = Sim(path).State();
            const auto joined =
                std::find_if(state.networks.begin(), state.networks.end(),
                             [](const sim::WifiNetwork& n) { return n.ssid == "HomeNet-5G"; });
            // Fatal, because the iterator is dereferenced next.
            ASSERT_NE(joined, state.networks.end());
            EXPECT_TRUE(joined->connected) << path;
            const std::vector<std::string> requests = Sim(path).Requests();
            ASSERT_EQ(requests.size(), 1u);
            // The network's name travels as "uuid". The password stands in the request as given,
            // without line ending, which shows that the trimming worked.
            EXPECT_EQ(requests[0],
                      "{\n   \"cmd\" : 13,\n   \"id\" : 1037,\n   \"passwd\" : \"home-pw\",\n   "
                      "\"uuid\" : \"HomeNet-5G\"\n}\n");
        }
        // The output holds standard error too, so messages are covered as well as results.
        EXPECT_EQ(run.output.find(password), std::string::npos) << run.output;
        // Looks through adb's arguments and its standard input, the two ways lumoctl could hand
        // the password on to it.
        for (const test::FakeRun& adbRun : adb_.Runs()) {
            for (const std::string& arg : adbRun.args)
                EXPECT_EQ(arg.find(password), std::string::npos) << arg;
            EXPECT_EQ(adbRun.stdinBytes.find(password), std::string::npos);
        }
        // Guards the test's own table: the password must not reach lumoctl through an argument,
        // not even as part of the file's path.
        for (const std::string& arg : c.arguments) EXPECT_EQ(arg.find(password), std::string::npos);
    }

    // A wrong password is the headset's refusal, reported for it.
    std::ofstream(file, std::ios::trunc) << "wrong-pw\n";
    // Uses the simulators of the last row. Status 1 and not 2, because the command line was right
    // and the headset refused.
    const ProgramRun wrong = Run(
        {"--device", "usb:10-1", "wifi", "join", "HomeNet-5G", "--password-file", file.string()});
    EXPECT_EQ(wrong.exitCode, 1) << wrong.output;
    EXPECT_NE(wrong.output.find("usb:10-1: the headset did not join HomeNet-5G"), std::string::npos)
        << wrong.output;
}

// At a terminal without a password option, the password is asked for and never echoed.
TEST_F(LumoctlProgramTest, AtATerminalThePasswordIsAskedWithoutEcho) {
    Attach({"usb:15-1"});
    // The fixture types as soon as the prompt has appeared, so echo must already be off when the
    // prompt is printed. Otherwise the terminal would add the password to what it shows.
    const test::TerminalRun run =
        RunAtTerminal({"wifi", "join", "HomeNet-5G"}, "Password for HomeNet-5G: ", "home-pw\n");
    EXPECT_EQ(run.exitCode, 0) << run.shown;
    EXPECT_EQ(run.shown.find("home-pw"), std::string::npos) << "echoed: " << run.shown;
    ASSERT_EQ(Sim("usb:15-1").Requests().size(), 1u);
    // The closing quote right after the password shows that the Enter key's newline was not sent
    // along.
    EXPECT_NE(Sim("usb:15-1").Requests()[0].find("\"passwd\" : \"home-pw\""), std::string::npos);
}

// With a single headset attached no --device is needed, and the line still names the headset.
TEST_F(LumoctlProgramTest, ForgetSendsTheNameAlone) {
    Attach({"usb:11-1"});
    const ProgramRun run = Run({"wifi", "forget", "HomeNet-5G"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.lines, std::vector<std::string>{"usb:11-1: forgot HomeNet-5G"});
    ASSERT_EQ(Sim("usb:11-1").Requests().size(), 1u);
    // The removal carries the name and no "passwd" member, unlike a join.
    EXPECT_EQ(Sim("usb:11-1").Requests()[0],
              "{\n   \"cmd\" : 14,\n   \"id\" : 1038,\n   \"uuid\" : \"HomeNet-5G\"\n}\n");
    // Forgetting what is not saved is refused by the headset.
    const ProgramRun again = Run({"wifi", "forget", "HomeNet-5G"});
    // Depends on the first run having removed the network: the same command now fails with the
    // headset's status, 1.
    EXPECT_EQ(again.exitCode, 1) << again.output;
}

// The install runs adb for each headset with the path as one argument; adb's own result line
// is shown, and only "Success" (in that case) counts.
TEST_F(LumoctlProgramTest, InstallRunsAdbForEachHeadsetAndTakesOnlySuccess) {
    Attach({"usb:12-1", "usb:12-2"});
    test::TempDir folder;
    // Both the folder and the file name hold a space, so a path passed through a shell or split on
    // the way would no longer arrive as one argument.
    const fs::path package = folder.Path() / "My Games" / "game one.apk";
    test::WriteFile(package, "PK");
    struct Case {
        const char* what;
        const char* answer;  // null: the fake's usual "Success"
        int exitCode;
        const char* line;
    };
    // Of an answer with several lines the last is shown, so "Performing Streamed Install" does not
    // appear. "success" in lower case must give status 1.
    const Case cases[] = {
        {"installed", nullptr, 0, "Success"},
        {"refused",
         "Performing Streamed Install\nadb: failed to install: Failure "
         "[INSTALL_FAILED_OLDER_SDK]\n",
         1, "adb: failed to install: Failure [INSTALL_FAILED_OLDER_SDK]"},
        {"lower-case success is no success", "Performing Streamed Install\nsuccess\n", 1,
         "success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake adb takes its answer from the environment, which lumoctl inherits and passes
        // on, so it has to be set before the run. The null row removes the variable to get the
        // default answer.
        if (c.answer != nullptr) {
            ::setenv("LUMO_FAKE_INSTALL_OUTPUT", c.answer, 1);
        } else {
            ::unsetenv("LUMO_FAKE_INSTALL_OUTPUT");
        }
        // Earlier rows leave their installs in the record, so this row's begin at this index.
        const size_t before = adb_.RunsOf("install").size();
        const ProgramRun run = Run({"--all", "install", package.string()});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_EQ(run.lines, (std::vector<std::string>{std::string("usb:12-1: ") + c.line,
                                                       std::string("usb:12-2: ") + c.line}));
        const auto installs = adb_.RunsOf("install");
        // One install for each of the two headsets, also when it fails: the first refusal does not
        // stop the second.
        ASSERT_EQ(installs.size(), before + 2);
        for (size_t i = before; i < installs.size(); ++i) {
            EXPECT_EQ(installs[i].args.back(), package.string()) << "the path is one argument";
        }
    }
    ::unsetenv("LUMO_FAKE_INSTALL_OUTPUT");
    // Holds for all rows together, since the simulators stay the same throughout.
    EXPECT_TRUE(Sim("usb:12-1").Requests().empty()) << "an install needs no request";
}

TEST_F(LumoctlProgramTest, HelpComesForTheProgramAndEachCommand) {
    // No headset is attached in this test: the version and help must work without one.
    const ProgramRun version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.lines, std::vector<std::string>{"lumoctl " LUMO_VERSION});
    const ProgramRun all = Run({"--help"});
    EXPECT_EQ(all.exitCode, 0);
    // Samples of the usage lines are looked for anywhere in the text, so their order and the words
    // around them are free to change.
    for (const char* usage :
         {"lumoctl [options] devices", "lumoctl [options] volume [0-15]",
          "lumoctl [options] clock [--sync]", "lumoctl [options] wifi list|on|off"}) {
        EXPECT_NE(all.output.find(usage), std::string::npos) << usage << "\n" << all.output;
    }
    const ProgramRun volume = Run({"volume", "--help"});
    EXPECT_EQ(volume.exitCode, 0);
    // The usage line must come first, ahead of the description and options.
    EXPECT_EQ(volume.lines.at(0), "Usage: lumoctl [options] volume [0-15]");
    const ProgramRun wifi = Run({"wifi", "--help"});
    EXPECT_EQ(wifi.exitCode, 0);
    EXPECT_NE(wifi.output.find("Usage: lumoctl [options] wifi forget SSID"), std::string::npos)
        << wifi.output;
    // A command's help lists its own options and the exit statuses, not every option.
    const ProgramRun clock = Run({"help", "clock"});
    EXPECT_EQ(clock.exitCode, 0);
    // "help clock" and "clock --help" must print the same text, so the checks that follow hold for
    // both forms.
    EXPECT_EQ(clock.output, Run({"clock", "--help"}).output);
    EXPECT_NE(clock.output.find("  --sync"), std::string::npos) << clock.output;
    EXPECT_NE(clock.output.find("Exit status:"), std::string::npos) << clock.output;
    EXPECT_EQ(clock.output.find("--password-file"), std::string::npos) << clock.output;
    // The leading spaces and the "N" match an entry in the option list, so a mere mention of jobs
    // in a sentence would not count.
    EXPECT_EQ(volume.output.find("  --jobs N"), std::string::npos) << volume.output;
    // The program's help names lumoctl, never the path it was started by.
    EXPECT_EQ(all.output.find(adb_.Path().string()), std::string::npos) << all.output;
    // Covers all the runs above: none of them may start adb.
    EXPECT_TRUE(adb_.Runs().empty());
}

}  // namespace
}  // namespace lumo
