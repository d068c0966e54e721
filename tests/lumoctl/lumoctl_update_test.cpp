// `lumoctl update` run as an admin runs it: the real program against simulated headsets, the
// fake adb and a loopback update server, without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "lumoctl/update_command.h"
#include "platform/single_instance.h"
#include "tests/lumoctl/lumoctl_program_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_site.h"
#include "tests/support/zip_builder.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

class LumoctlUpdateTest : public test::LumoctlProgramTest {
  public:
    void SetUp() override {
        test::LumoctlProgramTest::SetUp();
        // Nothing graphical: the updates run where no display exists.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            if (const char* value = std::getenv(name)) saved_[name] = value;
            ::unsetenv(name);
        }
        ::setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
        scriptLog_ = (work_.Path() / "scripts.log").string();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        test::LumoctlProgramTest::TearDown();
    }

    // Headsets at `paths`, each running `version`.
    void AttachAt(const std::vector<std::string>& paths, const std::string& version) {
        Attach(paths);
        for (const std::string& path : paths) {
            sim::HeadsetState state = Sim(path).State();
            state.system = version;
            Sim(path).SetState(state);
        }
    }

    // An OTA package whose script logs the headset it was given and fails with 3 for
    // `failing`, after saying why.
    std::string Package(const std::string& failing = "") const {
        const std::string script = "echo \"$ANDROID_SERIAL\" >> '" + scriptLog_ +
                                   "'\nif [ \"$ANDROID_SERIAL\" = '" + failing +
                                   "' ]; then echo 'no room on the headset'; exit 3; fi\n"
                                   "echo done\n";
        const std::string zip = (work_.Path() / "package.zip").string();
        EXPECT_TRUE(test::WriteZip(zip, {{"ota_update.sh", script, 0755}, {"update.bin", "bits"}}));
        return test::ReadFile(zip);
    }

    // An OTA package whose script is `script`.
    std::string ScriptPackage(const std::string& script) const {
        const std::string zip = (work_.Path() / "package.zip").string();
        EXPECT_TRUE(test::WriteZip(zip, {{"ota_update.sh", script, 0755}}));
        return test::ReadFile(zip);
    }

    // lumoctl started as a shell starts a command at a terminal: in a process group of its
    // own, which the terminal's Ctrl-C signals as a whole.
    std::unique_ptr<platform::ChildProcess> StartInItsOwnGroup(
        const std::vector<std::string>& arguments) {
        platform::SpawnRequest request;
        request.program = (adb_.Path() / "lumoctl").string();
        request.argv = {request.program};
        request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
        request.passLumoSettings = true;
        request.input = platform::ChildInput::Null;
        request.output = platform::ChildOutput::Pipe;
        request.ownProcessGroup = true;
        return platform::ChildProcess::Start(request);
    }
    // Reads what `child` writes into `output` until it holds `wanted` (true) or ends.
    static bool ReadUntil(platform::ChildProcess& child, std::string& output,
                          const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (output.find(wanted) == std::string::npos) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0) ||
                child.Read(output, 4096, left) != platform::ChildProcess::ReadStatus::Data)
                return output.find(wanted) != std::string::npos;
        }
        return true;
    }

    // The OTA manifest offering 1.0.5 for 1.0.3, and the configuration that names it, beside
    // lumoctl.
    void OfferOta(const std::string& package, const std::string& hash = "") {
        site_.Serve(
            "/ota/UpdateConfig_OTA.ini",
            site_.OtaManifest("1.0.5", {"1.0.3-1.0.5", "package.zip", package, "", "", hash},
                              {{"ENFile1", "en.pak", "texts"}}));
        WriteConfig("", site_.Url("/ota/UpdateConfig_OTA.ini"));
    }
    void WriteConfig(const std::string& flashUrl, const std::string& otaUrl) {
        site_.WriteServerConfig(flashUrl, otaUrl);
        fs::copy_file(site_.App() / "UpdateServerConfig.ini",
                      adb_.Path() / "UpdateServerConfig.ini", fs::copy_options::overwrite_existing);
    }

    std::vector<std::string> Downloads() const {
        std::vector<std::string> files;
        for (const std::string& request : site_.Requests()) {
            if (request.rfind("GET /files/", 0) == 0) files.push_back(request.substr(11));
        }
        return files;
    }
    std::multiset<std::string> ScriptRuns() const {
        std::multiset<std::string> runs;
        std::ifstream in(scriptLog_);
        for (std::string line; std::getline(in, line);) runs.insert(line);
        return runs;
    }

    test::UpdateSite site_;
    test::TempDir runtime_;
    test::TempDir work_;
    std::string scriptLog_;
    std::map<std::string, std::string> saved_;
    std::unique_ptr<platform::SingleInstanceLock> heldLock_;  // as a running updater holds it
};

// A classroom: three headsets, one of whose scripts fails. The package is downloaded once,
// each script is told its headset, and each headset has its own result line.
TEST_F(LumoctlUpdateTest, AllHeadsetsAreUpdatedFromOneDownloadEachWithItsResult) {
    AttachAt({"usb:1-1", "usb:1-2", "usb:1-3"}, "1.0.3");
    OfferOta(Package("usb:1-2"));

    const test::ProgramRun run = Run({"--all", "--json", "update", "--ota"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::vector<Json::Value> lines = JsonLines(run);
    ASSERT_EQ(lines.size(), 3u) << run.output;
    const char* paths[] = {"usb:1-1", "usb:1-2", "usb:1-3"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(lines[i]["device"].asString(), paths[i]);
        EXPECT_EQ(lines[i]["update"].asString(), "ota");
        EXPECT_EQ(lines[i]["from"].asString(), "1.0.3");
        EXPECT_EQ(lines[i]["to"].asString(), "1.0.5");
        EXPECT_EQ(lines[i]["ok"].asBool(), i != 1) << run.output;
    }
    EXPECT_EQ(lines[1]["error"]["code"].asString(), "tool_failed");
    EXPECT_EQ(lines[1]["exit_status"].asInt(), 3);
    EXPECT_EQ(lines[1]["error"]["message"].asString(),
              "ota_update.sh ended with status 3: no room on the headset");
    EXPECT_EQ(Downloads(), (std::vector<std::string>{"package.zip", "en.pak"}));
    EXPECT_EQ(ScriptRuns(), (std::multiset<std::string>{"usb:1-1", "usb:1-2", "usb:1-3"}));
    // What each script wrote is shown on standard error after its headset's path.
    EXPECT_NE(run.output.find("usb:1-2: no room on the headset\n"), std::string::npos)
        << run.output;

    // Quiet: the results alone; the package is taken as it is, not fetched again.
    const test::ProgramRun quiet = Run({"-q", "--all", "update", "--ota"});
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_EQ(quiet.lines, (std::vector<std::string>{
                               "usb:1-1: updated from 1.0.3 to 1.0.5",
                               "usb:1-2: ota_update.sh ended with status 3: no room on the headset",
                               "usb:1-3: updated from 1.0.3 to 1.0.5"}));
    EXPECT_EQ(Downloads(), (std::vector<std::string>{"package.zip", "en.pak"}));
}

// Every reason an update does not go in ends the run with 1 and says so, in text and in JSON.
TEST_F(LumoctlUpdateTest, EveryReasonIsSaidInTextAndJson) {
    struct Case {
        const char* name;
        std::function<void(LumoctlUpdateTest&)> arrange;
        const char* code;
        std::string text;  // the line, after "lumoctl: " or "usb:2-1: "
        bool perHeadset;   // said for the headset, not for the run
    };
    const Case cases[] = {
        {"no configuration", [](LumoctlUpdateTest&) {}, "no_server_config",
         "no UpdateServerConfig.ini in " + adb_.AppDirectory(), false},
        {"no address",
         [](LumoctlUpdateTest& t) {
             t.OfferOta(t.Package());
             t.WriteConfig(t.site_.Url("/flash.ini"), "");
         },
         "no_address", "UpdateServerConfig.ini gives no address in [URLOTA] URL", false},
        {"manifest missing",
         [](LumoctlUpdateTest& t) {
             t.OfferOta(t.Package());
             t.site_.Unserve("/ota/UpdateConfig_OTA.ini");
         },
         "manifest_fetch_failed", "the update server did not give UpdateConfig_OTA.ini", false},
        {"the OTA updater's window runs",
         [](LumoctlUpdateTest& t) {
             t.OfferOta(t.Package());
             platform::SingleInstanceLock::Outcome outcome;
             t.heldLock_ = platform::SingleInstanceLock::Acquire("Lumo_OTAUpdate_Mutex", outcome);
             EXPECT_EQ(outcome, platform::SingleInstanceLock::Outcome::Acquired);
         },
         "updater_running", "another update of this kind is running", false},
        {"nothing newer",
         [](LumoctlUpdateTest& t) {
             t.OfferOta(t.Package());
             sim::HeadsetState state = t.Sim("usb:2-1").State();
             state.system = "1.0.5";
             t.Sim("usb:2-1").SetState(state);
         },
         "nothing_newer", "nothing newer: the server offers 1.0.5 for 1.0.5", true},
        {"unreadable publisher key",
         [](LumoctlUpdateTest& t) {
             t.OfferOta(t.Package());
             std::ofstream(t.adb_.Path() / "UpdateServerConfig.ini", std::ios::app)
                 << "[Trust]\nPublicKey=not-a-key\n";
         },
         "manifest_refused", "UpdateConfig_OTA.ini failed its publisher's signature check", false},
        {"damaged package",
         [](LumoctlUpdateTest& t) { t.OfferOta(t.Package(), std::string(32, '0')); },
         "verify_failed", "package.zip failed its size or digest check", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        headsets_.clear();
        heldLock_.reset();
        fs::remove(adb_.Path() / "UpdateServerConfig.ini");
        AttachAt({"usb:2-1"}, "1.0.3");
        c.arrange(*this);
        const test::ProgramRun text = Run({"update", "--ota"});
        EXPECT_EQ(text.exitCode, 1) << text.output;
        ASSERT_FALSE(text.lines.empty());
        EXPECT_EQ(text.lines.back(), (c.perHeadset ? "usb:2-1: " : "lumoctl: ") + c.text)
            << text.output;
        const test::ProgramRun json = Run({"--json", "-q", "update", "--ota"});
        EXPECT_EQ(json.exitCode, 1) << json.output;
        const std::vector<Json::Value> lines = JsonLines(json);
        ASSERT_EQ(lines.size(), 1u) << json.output;
        const Json::Value& line = lines[0];
        EXPECT_FALSE(line["ok"].asBool());
        EXPECT_EQ(line["error"]["code"].asString(), c.code);
        EXPECT_EQ(line["error"]["message"].asString(), c.text);
        EXPECT_EQ(line.isMember("device"), c.perHeadset);
        EXPECT_TRUE(ScriptRuns().empty());
    }
}

// The flash: the image is downloaded, verified, unpacked and its tool run to its end, whose
// status is the result; without --yes away from a terminal nothing at all happens.
TEST_F(LumoctlUpdateTest, FlashRunsTheToolAndReportsItsStatus) {
    site_.Serve(
        "/flash/UpdateConfig.ini",
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    WriteConfig(site_.Url("/flash/UpdateConfig.ini"), "");

    const test::ProgramRun refused = Run({"update", "--flash"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.lines, (std::vector<std::string>{
                                 "lumoctl: the system flash erases all data on the headset: add "
                                 "--yes to go on"}));
    EXPECT_TRUE(site_.Requests().empty()) << "something ran before the refusal";

    const test::ProgramRun flashed = Run({"--json", "update", "--flash", "--yes"});
    EXPECT_EQ(flashed.exitCode, 0) << flashed.output;
    const std::vector<Json::Value> lines = JsonLines(flashed);
    ASSERT_EQ(lines.size(), 1u) << flashed.output;
    EXPECT_TRUE(lines[0]["ok"].asBool());
    EXPECT_EQ(lines[0]["update"].asString(), "flash");
    std::vector<test::FakeRun> tools;
    for (const test::FakeRun& each : adb_.Runs()) {
        if (each.args.size() > 1 && each.args[1] == "--bct") tools.push_back(each);
    }
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].cwd, (adb_.Path() / "Update/image/img/file").string());
    EXPECT_TRUE(tools[0].ended);

    // A tool that fails fails the flash, with its status.
    ::setenv("LUMO_FAKE_--BCT_EXIT", "7", 1);
    const test::ProgramRun failed = Run({"--json", "-q", "update", "--flash", "--yes"});
    ::unsetenv("LUMO_FAKE_--BCT_EXIT");
    EXPECT_EQ(failed.exitCode, 1) << failed.output;
    ASSERT_EQ(failed.lines.size(), 1u) << failed.output;
    const Json::Value line = test::ParseObject(failed.lines[0]);
    EXPECT_EQ(line["error"]["code"].asString(), "tool_failed");
    EXPECT_EQ(line["exit_status"].asInt(), 7);
}

// Ctrl-C at the terminal signals lumoctl's whole process group while the package's script
// runs: lumoctl ends with 130, and the script, which may be halfway through the headset's
// update, runs on to its end.
TEST_F(LumoctlUpdateTest, CtrlCLeavesAStartedScriptToRunToItsEnd) {
    AttachAt({"usb:3-1"}, "1.0.3");
    const std::string go = (work_.Path() / "go").string();
    const std::string finished = (work_.Path() / "finished").string();
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(finished.c_str(), 0600), 0);
    // It says it runs, then waits for the test's word and hands it back.
    OfferOta(ScriptPackage("echo started\nread word < '" + go + "'\necho \"$word\" > '" + finished +
                           "'\n"));

    const auto lumoctl = StartInItsOwnGroup({"update", "--ota"});
    ASSERT_NE(lumoctl, nullptr);
    std::string output;
    ASSERT_TRUE(ReadUntil(*lumoctl, output, "usb:3-1: started\n")) << output;
    ASSERT_EQ(::kill(-lumoctl->Pid(), SIGINT), 0);
    ReadUntil(*lumoctl, output, std::string(1, '\0'));
    EXPECT_EQ(lumoctl->Wait(), 128 + SIGINT) << output;

    // The script still waits for its word: a writer finds it there.
    const int toScript = ::open(go.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(toScript, 0) << "the script was ended: " << std::strerror(errno) << "\n" << output;
    const int fromScript = ::open(finished.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fromScript, 0);
    EXPECT_EQ(::write(toScript, "went on\n", 8), 8);
    ::close(toScript);
    pollfd answer{fromScript, POLLIN, 0};
    EXPECT_EQ(::poll(&answer, 1, 60000), 1);
    char said[16] = {};
    EXPECT_EQ(::read(fromScript, said, sizeof said - 1), 8);
    ::close(fromScript);
    EXPECT_STREQ(said, "went on\n");
}

// A stop (Ctrl-C) while the flashing tool runs: the tool goes on to its end, and the stop has
// nothing to wait for, so lumoctl ends at once rather than after the longest wait for a stop.
TEST_F(LumoctlUpdateTest, AStopWhileTheToolRunsWaitsForNothing) {
    site_.Serve(
        "/flash/UpdateConfig.ini",
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    WriteConfig(site_.Url("/flash/UpdateConfig.ini"), "");
    platform::PassTestSettingsToChildren("LUMO_FAKE_");
    adb_.Linger();
    ctl::UpdateSetup setup;
    setup.environment.appDirectory = adb_.AppDirectory();
    setup.environment.cacheLimitBytes = 0;
    ctl::Report report(true, ctl::Verbosity::Quiet);
    int status = -1;
    std::thread flash([&] { status = ctl::RunFlashUpdate("", setup, report); });
    const auto toolStarted = [this] {
        for (const test::FakeRun& run : adb_.Runs()) {
            if (run.args.size() > 1 && run.args[1] == "--bct") return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!toolStarted() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(toolStarted()) << (adb_.Release(), flash.join(), "the tool never started");

    std::future<void> stopped =
        std::async(std::launch::async, [] { ctl::StopRunningUpdate(std::chrono::hours(1)); });
    const bool atOnce = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    adb_.Release();
    flash.join();
    stopped.wait();
    EXPECT_TRUE(atOnce) << "the stop waited for the tool to end";
    EXPECT_EQ(status, 0) << "the tool did not run to its end";
}

// A script's last line is the reason its failure gives, in a JSON line too: bytes that are not
// UTF-8 (a surrogate, an overlong form, beyond U+10FFFF, a byte no character starts with) and
// control characters (a C1 CSI among them) each become '?', so the line stays readable JSON.
TEST_F(LumoctlUpdateTest, AScriptsLastLineReachesJsonAsUtf8) {
    AttachAt({"usb:4-1"}, "1.0.3");
    OfferOta(ScriptPackage(
        "printf 'a\\355\\240\\200b\\340\\200\\257c\\364\\220\\200\\200d\\302\\233e\\377\\277\\277"
        "f\\303\\251\\033[2J'; exit 4\n"));
    const test::ProgramRun run = Run({"--json", "-q", "update", "--ota"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    EXPECT_EQ(test::ParseObject(run.lines[0])["error"]["message"].asString(),
              "ota_update.sh ended with status 4: a???b???c????d?e???f\xC3\xA9?[2J");
}

// What a headset, the update server or a script says reaches a terminal as text, never as a
// control sequence: its system version, the offered version and the script's lines.
TEST_F(LumoctlUpdateTest, NothingFromOutsideReachesTheTerminalAsAControlSequence) {
    struct Case {
        const char* name;
        std::string current;  // the headset's system version
        std::string offered;  // the manifest's Version
        std::string script;
        std::string shown;  // a line of what lumoctl wrote
    };
    const Case cases[] = {
        {"a headset's title sequence", "1.0.3\x1B]2;owned\x07", "1.0.5", "exit 0\n",
         "usb:5-1: updated from 1.0.3?]2;owned? to 1.0.5\n"},
        {"a server's screen clearing", "1.0.3", "1.0.5\x1B[2J", "exit 0\n",
         "usb:5-1: updated from 1.0.3 to 1.0.5?[2J\n"},
        {"a script's C1 CSI and bad bytes", "1.0.3", "1.0.5",
         "printf '\\302\\233[31m red\\tcell \\377\\n'; exit 0\n", "usb:5-1: ?[31m red\tcell ?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        headsets_.clear();
        AttachAt({"usb:5-1"}, c.current);
        site_.Serve("/ota/UpdateConfig_OTA.ini",
                    site_.OtaManifest(c.offered, {c.current + "-" + c.offered, "package.zip",
                                                  ScriptPackage(c.script)}));
        WriteConfig("", site_.Url("/ota/UpdateConfig_OTA.ini"));
        const test::ProgramRun run = Run({"update", "--ota"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        for (const char control : {'\x1B', '\x07', '\x9B'})
            EXPECT_EQ(run.output.find(control), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("\xC2\x9B"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("\xFF"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
    }
}

// At a terminal the flash asks before it erases anything: "n" leaves everything as it was, "y"
// goes on, with the download's progress drawn in place.
TEST_F(LumoctlUpdateTest, AtATerminalTheFlashIsAskedFor) {
    site_.Serve(
        "/flash/UpdateConfig.ini",
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    WriteConfig(site_.Url("/flash/UpdateConfig.ini"), "");
    const std::string question =
        "lumoctl: the system flash erases all data on the headset; go on? [y/N] ";

    const test::TerminalRun no = RunAtTerminal({"update", "--flash"}, question, "n\n");
    EXPECT_EQ(no.exitCode, 1) << no.shown;
    EXPECT_NE(no.shown.find("lumoctl: the flash was not confirmed: nothing was done"),
              std::string::npos)
        << no.shown;
    EXPECT_TRUE(site_.Requests().empty()) << "something ran though the flash was declined";

    const test::TerminalRun yes = RunAtTerminal({"update", "--flash"}, question, "y\n");
    EXPECT_EQ(yes.exitCode, 0) << yes.shown;
    EXPECT_NE(yes.shown.find("\rlumoctl: [########################] 100%"), std::string::npos)
        << yes.shown;
    EXPECT_NE(yes.shown.find("system flashed"), std::string::npos) << yes.shown;
}

}  // namespace
}  // namespace lumo
