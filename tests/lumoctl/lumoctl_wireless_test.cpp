// lumoctl's wireless commands as a user runs them: a headset switched to Wi-Fi, its cable
// pulled, reached over the network, switched back; pairing codes that only standard input or
// the terminal carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "device_link/adb_bridge.h"
#include "tests/lumoctl/lumoctl_program_fixture.h"

namespace lumo {
namespace {

using test::ProgramRun;

// Adds nothing to the base fixture but gives these tests a suite of their own. The tests use the
// base's members: the fake adb in adb_, which records each run, the simulated headsets behind Sim,
// and Run, which starts lumoctl and gives back its exit code and output.
class LumoctlWirelessTest : public test::LumoctlProgramTest {};

// One headset is followed through its whole way, so each step builds on the state the last one
// left: switched on by cable, listed both ways, unplugged within the loop, then asked and switched
// off over the network alone.
TEST_F(LumoctlWirelessTest, AHeadsetGoesOnWifiLosesItsCableAndComesBack) {
    Attach({"usb:20-1"});
    const std::string address = OnWifi("usb:20-1");
    const std::string serial = address + ":5555";

    // No headset is named here; the single attached one is taken.
    const ProgramRun on = Run({"wireless", "on"});
    EXPECT_EQ(on.exitCode, 0) << on.output;
    EXPECT_EQ(on.lines,
              (std::vector<std::string>{
                  "usb:20-1: on Wi-Fi at " + address + ", reached with --device " + serial,
                  "  warning: adb over TCP without pairing lets anyone on the same network reach "
                  "the headset while it is on"}));
    const std::vector<test::FakeRun> tcpip = adb_.RunsOf("tcpip");
    ASSERT_EQ(tcpip.size(), 1u);
    // The comparison starts after args[0]. The recorded run is thus args[0], "-s", the headset,
    // the command and its arguments, which is why args[2] stands for the addressed headset in the
    // other checks.
    EXPECT_EQ(std::vector<std::string>(tcpip[0].args.begin() + 1, tcpip[0].args.end()),
              (std::vector<std::string>{"-s", "usb:20-1", "tcpip", "5555"}));
    EXPECT_EQ(adb_.Tcp().connected, std::vector<std::string>{serial});
    EXPECT_EQ(Remembered(),
              (std::vector<wireless::RememberedHeadset>{{"0123456789ABCDEF", address, 5555}}));
    // The service was asked over the new transport before the switch counted as done.
    const std::vector<test::FakeRun> forwards = adb_.RunsOf("forward");
    // Any one forward to the network serial is enough, since others may go to the USB path. The
    // size check comes first because a short run has no args[2].
    EXPECT_TRUE(std::any_of(forwards.begin(), forwards.end(), [&](const test::FakeRun& run) {
        return run.args.size() > 2 && run.args[2] == serial;
    }));

    // Both ways, one headset: by its USB path, saying how else it is reached.
    struct Listing {
        // Changes the set-up ahead of the row's checks; left empty where the row takes the state
        // as it is.
        std::function<void()> before;
        std::string address;
        std::string transport;
        std::string status;
    };
    // The order of the rows matters: the second one pulls the cable, and it stays out for the rest
    // of the test.
    const Listing listings[] = {
        {{}, "usb:20-1", "usb+wifi", serial + ": connected, also on USB at usb:20-1"},
        {[&] { Unplug("usb:20-1"); }, serial, "wifi", serial + ": connected"},
    };
    for (const Listing& listing : listings) {
        SCOPED_TRACE(listing.transport);
        // Calling an empty std::function throws, so the first row skips this.
        if (listing.before) listing.before();
        const std::vector<Json::Value> devices = JsonLines(Run({"--json", "devices"}));
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0]["device"].asString(), listing.address);
        EXPECT_EQ(devices[0]["transport"].asString(), listing.transport);
        EXPECT_EQ(devices[0]["wifi_address"].asString(), address);
        EXPECT_EQ(devices[0]["state"].asString(), "ready");
        const ProgramRun text = Run({"devices"});
        ASSERT_EQ(text.lines.size(), 1u) << text.output;
        EXPECT_EQ(text.lines[0].substr(text.lines[0].size() - listing.transport.size() -
                                       address.size() - 3),
                  "(" + listing.transport + " " + address + ")");
        // With --all, a headset reached both by cable and by network would show up twice if its
        // two transports were taken for two headsets.
        const std::vector<Json::Value> all = JsonLines(Run({"--all", "--json", "info"}));
        ASSERT_EQ(all.size(), 1u) << "each headset once";
        EXPECT_EQ(all[0]["device"].asString(), listing.address);
        EXPECT_EQ(Run({"wireless", "status"}).lines, std::vector<std::string>{listing.status});
    }

    // No cable: the network alone reaches the service.
    const size_t asked = Sim("usb:20-1").Requests().size();
    const ProgramRun info = Run({"--device", serial, "info"});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(info.lines, std::vector<std::string>{
                              serial + ": Lumo VR One usb:20-1, system LUMO_OS_1.4.1, SDK 25"});
    // The simulator keeps its USB name after the cable is gone. One more request in its list shows
    // that the answer came from the headset's service and not from something lumoctl had stored.
    EXPECT_EQ(Sim("usb:20-1").Requests().size(), asked + 1);

    const ProgramRun off = Run({"wireless", "off"});
    EXPECT_EQ(off.exitCode, 0) << off.output;
    EXPECT_EQ(off.lines,
              std::vector<std::string>{
                  serial + ": adb over Wi-Fi is off: back on USB, disconnected and forgotten"});
    const std::vector<test::FakeRun> usb = adb_.RunsOf("usb");
    ASSERT_EQ(usb.size(), 1u);
    // With the cable out, the order to go back to USB has to travel over the network connection it
    // is about to end.
    EXPECT_EQ(usb[0].args[2], serial);
    EXPECT_TRUE(adb_.Tcp().connected.empty());
    EXPECT_TRUE(Remembered().empty());
    // An empty list is no failure: the command exits with 0 and tells how to switch a headset on.
    const ProgramRun status = Run({"wireless", "status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.lines,
              std::vector<std::string>{"lumoctl: no headset is remembered as on Wi-Fi (lumoctl "
                                       "wireless on switches one)"});
}

// The cable stays in throughout, so each status line ends with the USB path. The headset goes
// through two kinds of loss, first dropped by adb and then out of reach, before it is switched
// back.
TEST_F(LumoctlWirelessTest, ANamedHeadsetIsConnectedAgainAndOfflineOutOfReach) {
    Attach({"usb:21-1"});
    const std::string address = OnWifi("usb:21-1");
    const std::string serial = address + ":5555";
    ASSERT_EQ(Run({"wireless", "on"}).exitCode, 0);
    const std::string onUsb = ", also on USB at usb:21-1";

    // adb's server restarted and knows the address no more: lumoctl connects to it again.
    AdbBridge(adb_.AppDirectory()).Run("adb disconnect " + serial);
    // Asked before info runs, because info connects again and would hide this state.
    EXPECT_EQ(Run({"wireless", "status"}).lines,
              std::vector<std::string>{serial + ": not connected" + onUsb});
    const ProgramRun info = Run({"--device", serial, "info"});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(adb_.Tcp().connected, std::vector<std::string>{serial});

    // Out of the network: adb still names it, but reaches it no more.
    Sim("usb:21-1").StopWifiSide();
    // A headset out of reach still gets its one JSON line, with its state, along with exit code 1.
    const ProgramRun offline = Run({"--device", serial, "--json", "info"});
    EXPECT_EQ(offline.exitCode, 1);
    const std::vector<Json::Value> lines = JsonLines(offline);
    ASSERT_EQ(lines.size(), 1u) << offline.output;
    EXPECT_EQ(lines[0]["state"].asString(), "offline");
    EXPECT_EQ(Run({"wireless", "status"}).lines,
              std::vector<std::string>{
                  serial + ": offline: adb is connected to it but does not reach it" + onUsb});

    // Switched back over its cable, since the network does not reach it.
    const std::vector<Json::Value> off = JsonLines(Run({"--json", "wireless", "off"}));
    ASSERT_EQ(off.size(), 1u);
    EXPECT_TRUE(off[0]["ok"].asBool());
    EXPECT_TRUE(off[0]["switched_to_usb"].asBool());
    const std::vector<test::FakeRun> usb = adb_.RunsOf("usb");
    ASSERT_EQ(usb.size(), 1u);
    // The reverse of the unplugged case above: there the order went to the network serial, here to
    // the cable's path.
    EXPECT_EQ(usb[0].args[2], "usb:21-1");
    EXPECT_TRUE(adb_.Tcp().connected.empty());
    // Checked apart from the connection: adb can drop its connection while the headset still
    // counts as switched to TCP.
    EXPECT_TRUE(adb_.Tcp().switched.empty());
    EXPECT_TRUE(Remembered().empty());
}

// Each row checks the exit code, the single JSON line and whether adb was started at all. Code 2
// marks input refused before adb is asked; code 1 marks a pairing that adb itself did not carry
// out.
TEST_F(LumoctlWirelessTest, PairTakesTheCodeFromStandardInputAndNeverFromTheCommandLine) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        // Changes the fake adb before the run. The change lasts: after the "adb 29" row pairing
        // stays unsupported, so rows that expect to reach a working adb must stand before it.
        std::function<void()> setting;
        int exitCode;
        std::string error;  // the JSON error code; empty: paired
        // False where lumoctl refuses the input itself; what adb read is then not compared.
        bool adbAsked;
        std::string typed;  // what adb read at its prompt (escaped as the fake records it)
    };
    const std::vector<std::string> pair = {"--json", "wireless", "pair", "127.0.0.2:37000"};
    // The right code comes on standard input as well, so only the extra argument can be the reason
    // for the refusal.
    std::vector<std::string> withCode = pair;
    withCode.push_back("123456");
    // In the "padded" row " 123456 \r\n" is stripped to the six digits, and adb gets them with a
    // plain newline. The fake records that newline as a backslash and an n, hence the doubled
    // backslash.
    const std::vector<Case> cases = {
        {"paired", pair, "123456\n", {}, 0, "", true, "123456\\n"},
        {"padded", pair, " 123456 \r\n", {}, 0, "", true, "123456\\n"},
        {"wrong code", pair, "654321\n", {}, 1, "not_paired", true, "654321\\n"},
        // adb before version 30 asks for nothing.
        {"adb 29", pair, "123456\n", [&] { adb_.SetPairSupported(false); }, 1, "pair_unsupported",
         true, ""},
        {"five digits", pair, "12345\n", {}, 2, "usage", false, ""},
        {"no code", pair, "", {}, 2, "usage", false, ""},
        {"code on the command line", withCode, "123456\n", {}, 2, "usage", false, ""},
        {"a name, not an address",
         {"--json", "wireless", "pair", "headset.local:37000"},
         "123456\n",
         {},
         2,
         "usage",
         false,
         ""},
        {"no port",
         {"--json", "wireless", "pair", "127.0.0.2"},
         "123456\n",
         {},
         2,
         "usage",
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting) c.setting();
        // The fake keeps its runs across all rows, so each row counts from here.
        const size_t before = adb_.RunsOf("pair").size();
        const ProgramRun run = Run(c.arguments, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        // This also covers the code given as an argument: the usage error must not repeat it.
        EXPECT_EQ(run.output.find("123456"), std::string::npos) << run.output;
        const std::vector<Json::Value> lines = JsonLines(run);
        ASSERT_EQ(lines.size(), 1u) << run.output;
        // For a paired headset there is no error member. JsonCpp then gives a null value, whose
        // asString is empty and matches the row's empty error.
        EXPECT_EQ(lines[0]["error"]["code"].asString(), c.error) << run.output;
        const std::vector<test::FakeRun> runs = adb_.RunsOf("pair");
        ASSERT_EQ(runs.size(), before + (c.adbAsked ? 1 : 0));
        // Without a run of its own, back() would be an earlier row's run, or nothing.
        if (!c.adbAsked) continue;
        EXPECT_EQ(std::vector<std::string>(runs.back().args.begin() + 1, runs.back().args.end()),
                  (std::vector<std::string>{"pair", "127.0.0.2:37000"}));
        EXPECT_EQ(runs.back().stdinBytes, c.typed);
    }
    // adb 29's answer names what is needed.
    const ProgramRun old = Run({"wireless", "pair", "127.0.0.2:37000"}, "123456\n");
    EXPECT_NE(old.output.find("adb 30 or later is needed"), std::string::npos) << old.output;
    // Looks through the runs of every adb command, not just pair, since arguments can be seen in
    // the system's process list.
    for (const test::FakeRun& run : adb_.Runs()) {
        for (const std::string& argument : run.args) {
            EXPECT_EQ(argument.find("123456"), std::string::npos) << "a code in adb's arguments";
        }
    }
}

// Here the code is typed after the prompt instead of piped in. The shown text holds what the
// terminal displayed, so an echo would put the digits there, while adb still has to get them on
// its standard input.
TEST_F(LumoctlWirelessTest, AtATerminalThePairingCodeIsAskedWithoutEcho) {
    const test::TerminalRun run = RunAtTerminal({"wireless", "pair", "127.0.0.2:37000"},
                                                "Pairing code for 127.0.0.2:37000: ", "123456\n");
    EXPECT_EQ(run.exitCode, 0) << run.shown;
    EXPECT_EQ(run.shown.find("123456"), std::string::npos) << "echoed: " << run.shown;
    ASSERT_EQ(adb_.RunsOf("pair").size(), 1u);
    EXPECT_EQ(adb_.RunsOf("pair")[0].stdinBytes, "123456\\n");
}

}  // namespace
}  // namespace lumo
