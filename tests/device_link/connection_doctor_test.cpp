/*
 * Follows adb's output on its way to advice for a person whose headset will not connect.
 * ParseAdbDevices turns a listing into devices; Classify weighs the listing, the forward's result,
 * the port's owner and the service's answer into one HeadsetHealth; DiagnosisText words that state
 * for the window and CommandLineDiagnosisText for a terminal. The tests are mostly tables, with
 * SCOPED_TRACE naming the row that failed. Files are written only for the search for the shipped
 * udev rule; the other tests feed in strings and hand-made values.
 */
#include "device_link/connection_doctor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device_link/adb_devices.h"
#include "device_link/doctor_texts.h"
#include "tests/support/adb_listings.h"
#include "tests/support/temp_dir.h"

namespace lumo {
namespace {

using namespace test::adb_listings;

// The leading true marks a run in which adb did start, so its exit code and output count as
// evidence. Rows for an adb that could not be started use a default-built Result instead.
AdbBridge::Result Ran(int exitCode, std::string output) {
    return {true, exitCode, std::move(output)};
}

TEST(AdbDevices, ReadsEveryFormAdbPrints) {
    struct Case {
        const char* what;
        std::string listing;
        // An empty third value means the line had no usb: word; where there is one, the prefix is
        // part of the expected value.
        std::vector<std::tuple<std::string, std::string, std::string>>
            devices;  // serial, state, usb
    };
    // CRLF endings must not leave a CR in the last word of a line, and the second device must be
    // found although no line end follows it.
    const std::string twoDevices =
        "List of devices attached\r\n"
        "emulator-5554          device product:sdk_phone model:Phone device:generic "
        "transport_id:1\r\n"
        "0123456789ABCDEF       unauthorized usb:3-1.4 transport_id:2";  // no final line end
    // The state may hold blanks, so it cannot be read as one word: the no-permission row expects
    // everything between the serial and usb:1-2. In the row with binary bytes the lengths are
    // given because a plain C string would stop at the NUL: 64 bytes up to and including \x01,
    // then a blank and the 15 of the transport_id word with its line end make 80, and the usb word
    // is 6 + 3 = 9. Change that text and both numbers must follow.
    const Case cases[] = {
        {"none, after the daemon's start-up lines", std::string(kDaemonStart) + kEmpty, {}},
        {"ready", kReady, {{"0123456789ABCDEF", "device", "usb:1-2"}}},
        {"no permission, blanks in the state",
         kNoPermissionUdev,
         {{"0123456789ABCDEF",
           "no permissions (user in plugdev group; are your udev rules wrong?); see "
           "[http://developer.android.com/tools/device.html]",
           "usb:1-2"}}},
        {"short listing with a tab",
         kShortUnauthorized,
         {{"0123456789ABCDEF", "unauthorized", ""}}},
        {"CRLF, two devices, no final line end",
         twoDevices,
         {{"emulator-5554", "device", ""}, {"0123456789ABCDEF", "unauthorized", "usb:3-1.4"}}},
        {"a device without serial",
         "List of devices attached\n(no serial number)     offline usb:1-3 transport_id:9\n",
         {{"(no serial number)", "offline", "usb:1-3"}}},
        {"lone CR line ends",
         "List of devices attached\r0123456789ABCDEF       offline usb:1-2 transport_id:4\r\r",
         {{"0123456789ABCDEF", "offline", "usb:1-2"}}},
        {"a port name with quotes and shell characters stays one word, as it came",
         "List of devices attached\n0123456789ABCDEF       device usb:$(id)\"x;`y` product:lumo "
         "transport_id:5\n",
         {{"0123456789ABCDEF", "device", "usb:$(id)\"x;`y`"}}},
        {"binary bytes and a NUL stay inside their word",
         std::string("List of devices attached\n0123456789ABCDEF       device usb:1-\xff\0\x01 "
                     "transport_id:5\n",
                     80),
         {{"0123456789ABCDEF", "device", std::string("usb:1-\xff\0\x01", 9)}}},
        {"lines before the header are not devices",
         "adb: warning: something\n" + std::string(kReady),
         {{"0123456789ABCDEF", "device", "usb:1-2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<AdbDevice> devices = ParseAdbDevices(c.listing);
        // A wrong count has to end the test here, as the loop below uses the same index for both
        // lists.
        ASSERT_EQ(devices.size(), c.devices.size());
        for (size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(devices[i].serial, std::get<0>(c.devices[i]));
            EXPECT_EQ(devices[i].state, std::get<1>(c.devices[i]));
            EXPECT_EQ(devices[i].usbPath, std::get<2>(c.devices[i]));
        }
    }
}

// Each row gives the observations in the order they are declared: headset seen on USB, adb's
// listing, the forward's result, the port's owner, the service's answer. A nullopt means that step
// gave no observation, which differs from a step that failed.
TEST(ConnectionDoctor, ClassifiesWhatAdbAndTheServiceSaid) {
    // Also handed to the row for wrong udev rules, where the missing permission outranks the taken
    // port and the owner must not reach the diagnosis.
    const platform::TcpPortOwner squatter{4242, "python3"};
    struct Case {
        const char* what;
        HeadsetObservations seen;
        HeadsetHealth health;
    };
    // The emulator is ready for adb but is no headset, so a listing with it alone has to count as
    // the headset not being listed.
    const std::string otherDevice =
        "List of devices attached\nemulator-5554          device product:x model:y device:z "
        "transport_id:1\n\n";
    // The rows fix which evidence wins. An adb that cannot run or a listing that shows the headset
    // unusable comes before whatever the forward reported. After that the forward's text counts as
    // well as its exit code: kPortTaken with exit code 0 is still PortTaken, even though something
    // answers on the port. The service's answer decides only once the forward has succeeded, so
    // Ran(1, kForwardClosed) with an answer of true gives ForwardFailed and not Ready. Exit code
    // -1 stands for a forward that was ended for taking too long.
    const Case cases[] = {
        {"nothing on USB",
         {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::NoHeadset},
        {"adb does not start",
         {true, AdbBridge::Result{}, std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::AdbMissing},
        {"adb fails",
         {true, Ran(1, "adb: error: cannot connect to daemon\n"), std::nullopt, std::nullopt,
          std::nullopt},
         HeadsetHealth::AdbMissing},
        {"adb servers clash on the listing",
         {true, Ran(1, kServerClash), std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::ServerClash},
        {"no permission (udev rules wrong)",
         {true, Ran(0, kNoPermissionUdev), Ran(1, kPortTaken), squatter, false},
         HeadsetHealth::NoPermission},
        {"no permission (missing udev rules)",
         {true, Ran(0, kNoPermissionMissingRules), std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::NoPermission},
        {"no permission, serial unread",
         {true, Ran(0, kNoPermissionUnreadSerial), std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::NoPermission},
        {"unauthorized",
         {true, Ran(0, std::string(kDaemonStart) + kUnauthorized),
          Ran(1, "adb: error: device unauthorized.\n"), std::nullopt, false},
         HeadsetHealth::Unauthorized},
        {"offline",
         {true, Ran(0, kOffline), std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::Offline},
        {"not listed: USB debugging off",
         {true, Ran(0, kEmpty), std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::NotListed},
        {"only another device listed",
         {true, Ran(0, otherDevice), std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::NotListed},
        {"forward meets another adb server",
         {true, Ran(0, kReady), Ran(1, kServerClash), std::nullopt, std::nullopt},
         HeadsetHealth::ServerClash},
        {"two devices: adb wants to be told which",
         {true, Ran(0, kReady), Ran(1, "adb: error: more than one device/emulator\n"), std::nullopt,
          false},
         HeadsetHealth::SeveralDevices},
        {"forward finds the port taken",
         {true, Ran(0, kReady), Ran(1, kPortTaken), squatter, std::nullopt},
         HeadsetHealth::PortTaken},
        {"service silent",
         {true, Ran(0, kReady), Ran(0, ""), std::nullopt, false},
         HeadsetHealth::ServiceSilent},
        // Whatever answers on the port then (another headset's forward) is not this headset.
        {"forward refused otherwise, something answers",
         {true, Ran(0, kReady), Ran(1, kForwardClosed), std::nullopt, true},
         HeadsetHealth::ForwardFailed},
        {"forward ended for taking too long",
         {true, Ran(0, kReady), Ran(-1, ""), std::nullopt, true},
         HeadsetHealth::ForwardFailed},
        {"a forward that could not bind but exited 0",
         {true, Ran(0, kReady), Ran(0, kPortTaken), squatter, true},
         HeadsetHealth::PortTaken},
        {"ready", {true, Ran(0, kReady), Ran(0, ""), std::nullopt, true}, HeadsetHealth::Ready},
        {"ready by adb alone",
         {true, Ran(0, kReady), std::nullopt, std::nullopt, std::nullopt},
         HeadsetHealth::Ready},
        // A forward that succeeded needs no list: adb only forwards to a usable device.
        {"forwarded, service answers",
         {true, std::nullopt, Ran(0, ""), std::nullopt, true},
         HeadsetHealth::Ready},
        {"forwarded, service silent",
         {true, std::nullopt, Ran(0, ""), std::nullopt, false},
         HeadsetHealth::ServiceSilent},
        {"forward failed and adb gone",
         {true, AdbBridge::Result{}, Ran(1, "adb: error: no devices/emulators found\n"),
          std::nullopt, std::nullopt},
         HeadsetHealth::AdbMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Diagnosis diagnosis = Classify(c.seen);
        // Comparing the names rather than the enum values makes a failure print readable states.
        EXPECT_STREQ(ToString(diagnosis.health), ToString(c.health));
        // The owner is passed on for PortTaken alone, so a text for another state can't blame a
        // program that has nothing to do with it.
        EXPECT_EQ(diagnosis.portOwner.has_value(), c.health == HeadsetHealth::PortTaken);
    }
}

TEST(ConnectionDoctor, OnlyStatesTheHeadsetLeavesByItselfAreCheckedAgain) {
    // These states can end without anything being done on the computer's side of the link, for
    // example when the user accepts the prompt in the headset, so checking again is worthwhile.
    for (HeadsetHealth health : {HeadsetHealth::NoPermission, HeadsetHealth::Unauthorized,
                                 HeadsetHealth::Offline, HeadsetHealth::NotListed}) {
        EXPECT_TRUE(ChangesBySelf(health)) << ToString(health);
    }
    // The two lists are kept by hand. A state added to HeadsetHealth is not checked here until it
    // is put into one of them.
    for (HeadsetHealth health :
         {HeadsetHealth::NoHeadset, HeadsetHealth::AdbMissing, HeadsetHealth::ServerClash,
          HeadsetHealth::SeveralDevices, HeadsetHealth::PortTaken, HeadsetHealth::ForwardFailed,
          HeadsetHealth::ServiceSilent, HeadsetHealth::Ready}) {
        EXPECT_FALSE(ChangesBySelf(health)) << ToString(health);
    }
}

// Builds a diagnosis directly, without Classify, so that the texts can be tested for any mix of
// state, port and owner. The adbLink stays at its default; tests that need the link command set it
// afterwards.
Diagnosis Diagnosed(HeadsetHealth health, uint16_t port = 12580,
                    std::optional<platform::TcpPortOwner> owner = std::nullopt) {
    Diagnosis diagnosis;
    diagnosis.health = health;
    diagnosis.port = port;
    diagnosis.portOwner = std::move(owner);
    return diagnosis;
}

// The status line's texts are the window's own Simplified Chinese, translated piece by piece
// (each source through the translator; ports, programs and commands put in afterwards).
TEST(DoctorTexts, SayWhatToDoThroughTheTranslation) {
    // The brackets show where each translated piece begins and ends. Text outside them in an
    // expected string, such as a shell command, did not go through the translator.
    const StatusTranslator marked = [](const char* source) {
        return "<" + std::string(source) + ">";
    };
    Diagnosis taken =
        Diagnosed(HeadsetHealth::PortTaken, 12580, platform::TcpPortOwner{4242, "python3"});
    // Without a translator the source text itself is used, with the port, program and pid filled
    // in.
    EXPECT_EQ(DiagnosisText(taken), "端口12580已被 python3（pid 4242）占用：请关闭该程序。");
    EXPECT_EQ(DiagnosisText(taken, marked),
              "<端口12580已被 python3（pid 4242）占用：请关闭该程序。>");
    // A program can have any name, so one that looks like a printf format must come out unchanged
    // and must not be read as place holders.
    const Diagnosis odd =
        Diagnosed(HeadsetHealth::PortTaken, 40001, platform::TcpPortOwner{7, "srv%d%s"});
    EXPECT_EQ(DiagnosisText(odd), "端口40001已被 srv%d%s（pid 7）占用：请关闭该程序。");
    // A translation without the place holders loses what went there, nothing else.
    EXPECT_EQ(DiagnosisText(odd, [](const char*) { return std::string("busy"); }), "busy");
    // With the owner unknown a different sentence is chosen, one that names no program or pid but
    // still gives the port.
    taken.portOwner.reset();
    taken.port = 40001;
    EXPECT_EQ(DiagnosisText(taken, marked), "<端口40001已被其他程序占用：请关闭该程序。>");
    const Diagnosis rule = Diagnosed(HeadsetHealth::NoPermission);
    // The sentence and its closing punctuation are translated as separate pieces, because the same
    // sentence ends in a colon when commands follow and in a full stop when none do. The path in
    // these default commands is left unquoted so that the shell expands the ~.
    EXPECT_EQ(DiagnosisText(rule, marked),
              "<当前用户无权打开头盔：请安装udev规则><：>\n"
              "sudo cp ~/.local/share/lumo/udev/51-lumo-headset.rules /etc/udev/rules.d/\n"
              "sudo udevadm control --reload && sudo udevadm trigger");
    // Passing no commands drops the lines after the sentence and switches its last piece from the
    // colon to the full stop.
    EXPECT_EQ(DiagnosisText(rule, {}, ""), "当前用户无权打开头盔：请安装udev规则。");
    EXPECT_EQ(DiagnosisText(rule, marked, ""), "<当前用户无权打开头盔：请安装udev规则><。>");
    // The path is put in single quotes, and its own apostrophe is written as '\'' : close the
    // quote, add an escaped apostrophe, open the quote again. Without this the shell would see an
    // unfinished string. The doubled backslash is only C++ spelling.
    EXPECT_EQ(DiagnosisText(rule, {}, UdevRuleCommands("/opt/it's here/51-lumo-headset.rules")),
              "当前用户无权打开头盔：请安装udev规则：\n"
              "sudo cp '/opt/it'\\''s here/51-lumo-headset.rules' /etc/udev/rules.d/\n"
              "sudo udevadm control --reload && sudo udevadm trigger");
    EXPECT_EQ(DiagnosisText(Diagnosed(HeadsetHealth::NotListed)),
              "adb没有列出头盔：请在头盔的开发者选项中打开USB调试。");
    Diagnosis missing = Diagnosed(HeadsetHealth::AdbMissing);
    // A blank and a $HOME inside the folder name check that the shell takes the path literally. It
    // is therefore in single quotes, while $(command -v adb) stands in double quotes because it
    // has to be expanded.
    missing.adbLink = "/home/u/Lumo $HOME/adb/adb";
    EXPECT_EQ(DiagnosisText(missing, marked),
              "<adb不存在或无法运行：请安装adb（Debian：apt install adb）。>\n<然后运行：>\n"
              "ln -sf \"$(command -v adb)\" '/home/u/Lumo $HOME/adb/adb'");
    // A translation may need the versions in another order, so place holders go by number and not
    // by position: %2 becomes 1.0.5 although it comes first.
    EXPECT_EQ(
        UpdateResultText("1.0.3", "1.0.5", [](const char*) { return std::string("%2 <- %1"); }),
        "1.0.5 <- 1.0.3");
    // Values that look like place holders must survive. Putting in the first version and then
    // searching the result for %2 would replace text that came from a value, so filling has to go
    // over the source just once.
    EXPECT_EQ(UpdateResultText("%2", "%1"), "头盔已从 %2 升级到 %1。");
}

// The rule the commands name is the one shipped with the programs, in each layout they are
// found in: a per-user or other install, the Debian package's /usr (whose rule lies where udev
// reads it) and a build's bin/.
TEST(DoctorTexts, TheShippedRuleIsFoundBesideTheProgramsInEveryLayout) {
    struct Case {
        const char* what;
        const char* programs;  // the program folder, below the root
        // Folders below the root that get a rule file; none of them means nothing is there to be
        // found.
        std::vector<const char*> rules;
        const char* found;  // "" when none
    };
    // The places are relative to the program folder. From prefix/lib/lumo, two levels up and then
    // share/lumo/udev gives prefix/share/lumo/udev; from build/bin it is one level up. From
    // usr/lib/lumo, one level up and then udev/rules.d reaches the packaged rule. Where both a
    // shipped copy and udev's own exist, the shipped one wins, whichever was created first.
    const Case cases[] = {
        {"installed per user",
         "prefix/lib/lumo",
         {"prefix/share/lumo/udev"},
         "prefix/share/lumo/udev"},
        {"the Debian package", "usr/lib/lumo", {"usr/lib/udev/rules.d"}, "usr/lib/udev/rules.d"},
        {"a build", "build/bin", {"build/share/lumo/udev"}, "build/share/lumo/udev"},
        {"a shipped copy before udev's",
         "usr/lib/lumo",
         {"usr/lib/udev/rules.d", "usr/share/lumo/udev"},
         "usr/share/lumo/udev"},
        {"none", "prefix/lib/lumo", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each row keeps a rule written for one layout from being found in the
        // next.
        test::TempDir root;
        // Paths are compared as text below, so the root is resolved first. Otherwise a temporary
        // folder reached through a symbolic link could give two spellings of the same file.
        const std::filesystem::path canonicalRoot = std::filesystem::canonical(root.Path());
        std::filesystem::create_directories(canonicalRoot / c.programs);
        for (const char* folder : c.rules) {
            std::filesystem::create_directories(canonicalRoot / folder);
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before the search.
            std::ofstream(canonicalRoot / folder / "51-lumo-headset.rules") << "rule\n";
        }
        const std::string expected =
            *c.found ? (canonicalRoot / c.found / "51-lumo-headset.rules").string() : "";
        // The program folder is passed with a trailing slash, which must not count as one more
        // level when going up.
        EXPECT_EQ(ShippedUdevRulePath((canonicalRoot / c.programs).string() + "/"), expected);
    }
}

// The command line's advice: one line per headset, in lumoctl's message style, with the real
// rule path and the commands to run on the same line, and nothing said to be waited for.
TEST(DoctorTexts, CommandLineAdviceIsOneLineToRunFromATerminal) {
    // The apostrophe makes the quoting matter in the exact text checked after the loop.
    const std::string rule = "/opt/it's here/share/lumo/udev/51-lumo-headset.rules";
    // Visits every value from 0 up to Ready, which relies on the states being numbered without
    // gaps and on Ready being the last. A state declared after Ready would be skipped.
    for (int h = 0; h <= static_cast<int>(HeadsetHealth::Ready); ++h) {
        const auto health = static_cast<HeadsetHealth>(h);
        SCOPED_TRACE(ToString(health));
        // Each state is tried with a rule file and without one, since the advice for a missing
        // permission depends on it and the style rules hold either way.
        for (const std::string& ruleFile : {rule, std::string()}) {
            Diagnosis diagnosis = Diagnosed(health, 40001);
            diagnosis.adbLink = "/home/u/Lumo $HOME/adb/adb";
            const std::string text = CommandLineDiagnosisText(diagnosis, ruleFile);
            // Has to be an ASSERT: front() and back() below are undefined on an empty string.
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            EXPECT_TRUE(text.front() >= 'a' && text.front() <= 'z') << text;
            EXPECT_NE(text.back(), '.') << text;
            EXPECT_EQ(text.find("wait"), std::string::npos) << text;
            // The short home form belongs to the window's default commands; here the path given by
            // the caller is to be used.
            EXPECT_EQ(text.find("~/"), std::string::npos) << text;
        }
    }
    // The same commands as in the window, joined by && instead of line ends, so they can be pasted
    // as one line and each runs only if the one before it succeeded.
    EXPECT_EQ(CommandLineDiagnosisText(Diagnosed(HeadsetHealth::NoPermission), rule),
              "this user may not open the headset: install the udev rule: sudo cp "
              "'/opt/it'\\''s here/share/lumo/udev/51-lumo-headset.rules' /etc/udev/rules.d/ && "
              "sudo udevadm control --reload && sudo udevadm trigger");
    // No adbLink is set yet, so the advice stops after the installation. Once it is set below, the
    // ln command is added, because adb is then expected at that path.
    Diagnosis missing = Diagnosed(HeadsetHealth::AdbMissing);
    EXPECT_EQ(CommandLineDiagnosisText(missing, ""),
              "adb is missing or cannot run: install it (sudo apt install adb)");
    missing.adbLink = "/home/u/adb/adb";
    EXPECT_EQ(CommandLineDiagnosisText(missing, ""),
              "adb is missing or cannot run: install it (sudo apt install adb), then run: ln -sf "
              "\"$(command -v adb)\" '/home/u/adb/adb'");
}

}  // namespace
}  // namespace lumo
