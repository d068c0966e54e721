// The real Lumo_OTAUpdateClient in a program folder of its own against a loopback update
// server; its question is answered and its window traced through the environment.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/system_language.h"
#include "tests/support/stop_flag.h"
#include "tests/support/update_site.h"
#include "tests/support/wait.h"
#include "tests/support/zip_builder.h"
#include "updater_engine/manifest_trust.h"
#include "updater_engine/update_texts.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::TextKey;

// Runs the updater as a child process and judges it from outside. SetUp publishes a manifest and a
// package and puts the program into the site's App folder; Start launches it with a canned answer;
// the tests then compare the trace file, the server's request log, the exit code and the files
// left behind. Trace lines are matched whole, so a changed caption or text fails a test.
class OtaUpdaterProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Expected messages are looked up with UpdateText in this process too, so the texts must
        // be loaded here before a test builds the lines it compares.
        updater::InitUpdateTexts(updater::UpdaterProgram::Ota, platform::GetSystemDefaultLangID());
        fs::copy_file(fs::path(LUMO_BIN_DIR) / "Lumo_OTAUpdateClient",
                      site_.App() / "Lumo_OTAUpdateClient");
        ::setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The script writes its folder to a ".tmp" name and renames it, so a test that polls for
        // the marker never reads it half written. The gate file holds the script open until the
        // test creates it, which lets a test look at the script while it is still running.
        marker_ = (work_.Path() / "script-says").string();
        gate_ = (work_.Path() / "let-script-end").string();
        // The package's script says where it runs, waits for the test, then says it ended.
        const std::string script = "pwd > '" + marker_ + ".tmp' && mv '" + marker_ + ".tmp' '" +
                                   marker_ + "'\nwhile [ ! -e '" + gate_ +
                                   "' ]; do sleep 0.02; done\necho ended >> '" + marker_ + "'\n";
        const std::string zipPath = (work_.Path() / "package.zip").string();
        ASSERT_TRUE(
            test::WriteZip(zipPath, {{"ota_update.sh", script, 0755}, {"update.bin", "bits"}}));
        // The package's range starts at 1.0.3, the version Start passes by default, and en.pak is
        // a second download beside it. Tests that need another manifest replace this one under the
        // same path.
        site_.Serve(
            "/ota/UpdateConfig_OTA.ini",
            site_.OtaManifest("1.0.5", {"1.0.3-1.0.5", "package.zip", test::ReadFile(zipPath)},
                              {{"ENFile1", "en.pak", "texts"}}));
        site_.WriteServerConfig("", site_.Url("/ota/UpdateConfig_OTA.ini"));
    }
    void TearDown() override {
        // The trace path and the runtime folder belong to this test's own temporary folders, so a
        // later test must not inherit them.
        for (const char* name : {"LUMO_UI_TRACE", "LUMO_UI_ANSWERS", "XDG_RUNTIME_DIR"})
            ::unsetenv(name);
    }

    // Started as the client's system update tab starts it, by default for a headset at 1.0.3.
    std::unique_ptr<platform::ChildProcess> Start(
        const std::string& answers, const std::string& commandLine = " CurrentVersion=1.0.3") {
        ::setenv("LUMO_UI_TRACE", trace_.c_str(), 1);
        ::setenv("LUMO_UI_ANSWERS", answers.c_str(), 1);
        platform::SpawnRequest request;
        request.program = (site_.App() / "Lumo_OTAUpdateClient").string();
        // Our own program: it follows the test's unattended run.
        request.passLumoSettings = true;
        // The command line starts with a blank, so " CurrentVersion=1.0.3" splits into an empty
        // program name and one argument. The next line fills that empty slot with the real path;
        // without the leading blank it would overwrite the version argument instead.
        request.argv = platform::SplitCommandLine(commandLine);
        request.argv[0] = request.program;
        // The script is expected to inherit this folder: the first test compares the output of its
        // pwd with it.
        request.workingDirectory = work_.Path().string();
        request.input = platform::ChildInput::Null;
        request.output = platform::ChildOutput::Null;
        return platform::ChildProcess::Start(request);
    }

    // Reads the file afresh on each call, so it can be polled while the program is still writing.
    // A file that does not exist gives an empty list, which is how a run without any message is
    // recognised.
    std::vector<std::string> Trace() const {
        std::vector<std::string> lines;
        std::ifstream in(trace_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool Traced(const std::string& line) const {
        const auto lines = Trace();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The program's exit code once it has ended: 0 when it started the package's script,
    // 1 when not.
    static int EndOf(platform::ChildProcess& program) {
        // A program that hangs is terminated after 20 seconds so that Wait can return. The failure
        // is recorded with ADD_FAILURE because a function that returns a value cannot use the
        // fatal ASSERT macros.
        if (!test::WaitUntil([&] { return program.HasEnded(); }, 20s)) {
            program.Terminate();
            ADD_FAILURE() << "the program did not end";
        }
        return program.Wait();
    }
    std::vector<std::string> Downloads() const {
        std::vector<std::string> files;
        for (const std::string& request : site_.Requests()) {
            // "GET /files/" is 11 characters long, so "GET /files/package.zip" becomes
            // "package.zip". Manifest and signature requests have other paths and are not counted.
            if (request.rfind("GET /files/", 0) == 0) files.push_back(request.substr(11));
        }
        return files;
    }

    test::UpdateSite site_;
    test::TempDir runtime_;
    test::TempDir work_;
    // Its initializer uses work_, so it must stay declared after it: members are initialized in
    // order of declaration.
    std::string trace_ = (work_.Path() / "trace").string();
    std::string marker_;
    std::string gate_;
};

TEST_F(OtaUpdaterProgramTest, YesDownloadsUnpacksAndStartsTheScriptWhichOutlivesTheUpdater) {
    auto program = Start("yes");
    ASSERT_NE(program, nullptr);
    const std::string finished =
        "button: " + std::string(updater::UpdateText(TextKey::FinishButton));
    // The finish button appears in the trace when the install is through. Closing the window
    // earlier would test a cancelled install instead.
    ASSERT_TRUE(test::WaitUntil([&] { return Traced(finished); }, 30s));
    EXPECT_EQ(Trace().front(), "message: Lumo_OTAUpdateClient | " +
                                   std::string(updater::UpdateText(TextKey::AskUpdateNow)));
    // Closed after the script has started: the update went in.
    ::kill(program->Pid(), SIGTERM);
    EXPECT_EQ(EndOf(*program), 0);

    // The updater has ended; its script still runs, in the updater's working folder.
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(marker_); }));
    // The gate is still closed here, so the marker holds just the line from pwd. Creating the gate
    // afterwards lets the script append "ended", which proves that it was alive after the
    // updater's exit.
    EXPECT_EQ(test::ReadFile(marker_), work_.Path().string() + "\n");
    test::WriteFile(gate_, "");
    ASSERT_TRUE(test::WaitUntil(
        [&] { return test::ReadFile(marker_).find("ended") != std::string::npos; }));

    EXPECT_EQ(Downloads(), (std::vector<std::string>{"package.zip", "en.pak"}));
    EXPECT_EQ(test::ReadFile(site_.App() / "OTAUpdate/update.bin"), "bits");

    // A second run finds the package already valid and fetches nothing but the manifest.
    fs::remove(marker_);
    // The gate file still exists, so this run's script ends without waiting. The marker was
    // removed first, so its return can only come from the second run.
    auto again = Start("yes");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(marker_); }, 30s));
    ::kill(again->Pid(), SIGTERM);
    EXPECT_EQ(EndOf(*again), 0);
    // The request log covers both runs, so a repeated download would show up as a further entry in
    // this list.
    EXPECT_EQ(Downloads(), (std::vector<std::string>{"package.zip", "en.pak"}));
}

// With a publisher key in "UpdateServerConfig.ini", the manifest counts only when one named
// key signed its exact bytes, its serial is not older than the last one taken and it has not
// expired; otherwise the start says the manifest failed its check and nothing is downloaded.
TEST_F(OtaUpdaterProgramTest, WithAPublisherKeyOnlyAValidSignedManifestIsTaken) {
    std::string current, next, other, error;
    const std::string currentKey = (work_.Path() / "current.key").string();
    const std::string nextKey = (work_.Path() / "next.key").string();
    const std::string otherKey = (work_.Path() / "other.key").string();
    ASSERT_TRUE(updater::GenerateSigningKey(currentKey, current, error));
    ASSERT_TRUE(updater::GenerateSigningKey(nextKey, next, error));
    ASSERT_TRUE(updater::GenerateSigningKey(otherKey, other, error));
    const std::string zip = test::ReadFile(work_.Path() / "package.zip");
    auto manifest = [&](const std::string& updateKeys) {
        std::string text = site_.OtaManifest("1.0.5", {"1.0.3-1.0.5", "package.zip", zip});
        // "Version=1.0.5\n" is 14 characters long, so the extra lines land directly below the
        // version and inside its section. They must be in the text before it is signed, because
        // the signature covers the exact bytes.
        text.insert(text.find("Version=1.0.5\n") + 14,
                    "Manifest=UpdateConfig_OTA.ini\n" + updateKeys);
        return text;
    };
    const std::string path = "/ota/UpdateConfig_OTA.ini";
    const std::string refused = "message: OTAUpdateClient | " +
                                updater::FormatText(TextKey::VerifyFailed, "UpdateConfig_OTA.ini");
    const std::string asked = "message: Lumo_OTAUpdateClient | " +
                              std::string(updater::UpdateText(TextKey::AskUpdateNow));
    struct Case {
        const char* name;
        std::string keys;  // the [Trust] lines
        std::function<void()> serve;
        bool taken;
    };
    // The order matters, as the last serial taken carries over from case to case. Serial 200 is
    // taken first, then 300 with the rotated key, so 299 is refused although its signature is
    // valid. The expired manifest has serial 400, which leaves its expiry as the only reason to
    // refuse it.
    const Case cases[] = {
        {"good", "PublicKey=" + current,
         [&] { site_.ServeSigned(path, manifest("Serial=200\n"), currentKey); }, true},
        {"missing", "PublicKey=" + current,
         [&] {
             site_.Serve(path, manifest("Serial=200\n"));
             // The case before this one published a signature under the same path; left there, it
             // would match this manifest.
             site_.Unserve(path + ".sig");
         },
         false},
        {"bad: changed after signing", "PublicKey=" + current,
         [&] {
             site_.ServeSigned(path, manifest("Serial=200\n"), currentKey);
             // Replaces the manifest alone, so the signature on the server still belongs to the
             // text with serial 200.
             site_.Serve(path, manifest("Serial=201\n"));
         },
         false},
        {"another publisher's key", "PublicKey=" + current,
         [&] { site_.ServeSigned(path, manifest("Serial=200\n"), otherKey); }, false},
        {"rotated key", "PublicKey=" + current + "\nPublicKey2=" + next,
         [&] { site_.ServeSigned(path, manifest("Serial=300\n"), nextKey); }, true},
        {"lower serial than the last taken", "PublicKey=" + current,
         [&] { site_.ServeSigned(path, manifest("Serial=299\n"), currentKey); }, false},
        {"expired", "PublicKey=" + current,
         [&] { site_.ServeSigned(path, manifest("Serial=400\nExpires=1000000000\n"), currentKey); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(trace_);
        // Writes the configuration anew before the [Trust] lines are appended, so keys from
        // earlier cases do not pile up in it.
        site_.WriteServerConfig("", site_.Url(path));
        test::WriteFile(
            site_.App() / "UpdateServerConfig.ini",
            test::ReadFile(site_.App() / "UpdateServerConfig.ini") + "[Trust]\n" + c.keys + "\n");
        c.serve();
        const size_t requestsBefore = site_.Requests().size();
        // Answering "no" makes a taken manifest end with 1 as well, without a download. The exit
        // code therefore cannot tell the two outcomes apart; the trace and the kept manifest do.
        auto program = Start("no");
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(EndOf(*program), 1) << "refused, or declined";
        EXPECT_EQ(Trace(), std::vector<std::string>{c.taken ? asked : refused});
        // The manifest is not deleted between cases, so a refusal that follows a taken one also
        // has to leave no earlier copy behind.
        EXPECT_EQ(fs::exists(site_.App() / "UpdateConfig_OTA.ini"), c.taken);
        const auto requests = site_.Requests();
        // Only this run's requests are compared. The signature is asked for exactly once after the
        // manifest, even where the server has none.
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(requestsBefore),
                                           requests.end()),
                  (std::vector<std::string>{"GET " + path, "GET " + path + ".sig"}));
    }
    EXPECT_TRUE(Downloads().empty());
    EXPECT_FALSE(fs::exists(site_.App() / "OTAUpdate"));
}

TEST_F(OtaUpdaterProgramTest, NoEndsTheProgramWithNothingDownloaded) {
    auto program = Start("no");
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(EndOf(*program), 1);
    EXPECT_EQ(Trace().size(), 1u) << "the question, and nothing after it";
    EXPECT_TRUE(Downloads().empty());
    EXPECT_FALSE(fs::exists(site_.App() / "OTAUpdate"));
}

// Every end before the window is an end with nothing installed, whatever the program said.
TEST_F(OtaUpdaterProgramTest, EveryEndBeforeTheWindowSaysNothingWasInstalled) {
    const std::string caption = "message: OTAUpdateClient | ";
    struct Case {
        const char* name;
        std::string commandLine;
        std::function<void()> arrange;
        std::vector<std::string> trace;
    };
    // An empty trace means the program must end without any message, as it does when the version
    // is blank. Cases without an arrange step use the server configuration that the loop restores.
    const Case cases[] = {
        {"no version", " CurrentVersion=", [] {}, {}},
        {"nothing newer",
         " CurrentVersion=1.0.5",
         [] {},
         {caption + updater::UpdateText(TextKey::UpToDate)}},
        {"server unreachable",
         " CurrentVersion=1.0.3",
         [&] { site_.WriteServerConfig("", "http://127.0.0.1:1/UpdateConfig_OTA.ini"); },
         {caption + updater::UpdateText(TextKey::ServerConnectFailed)}},
        {"no server configuration",
         " CurrentVersion=1.0.3",
         [&] { fs::remove(site_.App() / "UpdateServerConfig.ini"); },
         {"message: Lumo_OTAUpdateClient | " +
          std::string(updater::UpdateText(TextKey::NoServerConfig))}},
        // What arrived of a manifest whose line dropped is not left in the program folder.
        {"manifest cut short",
         " CurrentVersion=1.0.3",
         [&] { site_.WriteServerConfig("", site_.Url("/cut/UpdateConfig_OTA.ini")); },
         {caption + updater::UpdateText(TextKey::ServerConnectFailed)}},
        // A key under a name the updater does not read must not turn the check off.
        {"a key that is not read",
         " CurrentVersion=1.0.3",
         [&] {
             // The key is real and the manifest is unsigned, so the expected refusal comes from
             // the [Trust] section holding a key name that is not understood.
             std::string publicKey, error;
             ASSERT_TRUE(updater::GenerateSigningKey((work_.Path() / "publisher.key").string(),
                                                     publicKey, error));
             test::WriteFile(site_.App() / "UpdateServerConfig.ini",
                             test::ReadFile(site_.App() / "UpdateServerConfig.ini") +
                                 "[Trust]\nPublicKey1=" + publicKey + "\n");
         },
         {caption + updater::FormatText(TextKey::VerifyFailed, "UpdateConfig_OTA.ini")}},
    };
    site_.Handle(
        "/cut/UpdateConfig_OTA.ini", [](const httplib::Request&, httplib::Response& response) {
            const std::string whole = "[UPDATE]\nVersion=1.0.5\n" + std::string(100000, ';');
            // The full size of 100023 bytes is announced, but the provider stops at 50011, so the
            // client can notice the missing half. The text is captured by value because the
            // provider is called after this handler has returned.
            response.set_content_provider(
                whole.size(), "text/plain",
                [whole](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (offset >= whole.size() / 2) return false;  // the line drops
                    return sink.write(whole.data() + offset,
                                      std::min(length, whole.size() / 2 - offset));
                });
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(trace_);
        fs::remove(site_.App() / "UpdateConfig_OTA.ini");
        // Earlier cases redirect or delete the configuration, so it is restored first; arrange has
        // to come afterwards or its change would be overwritten.
        site_.WriteServerConfig("", site_.Url("/ota/UpdateConfig_OTA.ini"));
        c.arrange();
        auto program = Start("yes", c.commandLine);
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(EndOf(*program), 1);
        EXPECT_EQ(Trace(), c.trace);
        // Cases with no message are left out, and so is "nothing newer", whose manifest arrived
        // whole and was merely not needed.
        if (c.trace.size() == 1 &&
            c.trace.front() != caption + updater::UpdateText(TextKey::UpToDate)) {
            EXPECT_FALSE(fs::exists(site_.App() / "UpdateConfig_OTA.ini"))
                << "no manifest that was not taken stays";
        }
    }
    EXPECT_TRUE(Downloads().empty());
}

// Agreed to, but the install never reached the script: the window's end says why, and once
// it is closed (as its close box closes it) the exit status says that nothing was installed.
TEST_F(OtaUpdaterProgramTest, AnInstallThatStartedNoScriptEndsWithNothingInstalled) {
    std::string noScript;
    {
        const std::string path = (work_.Path() / "noscript.zip").string();
        // The archive does contain an ota_update.sh, but inside tools/, so a search through
        // subfolders would wrongly find it.
        ASSERT_TRUE(test::WriteZip(
            path, {{"update.bin", "bits"}, {"tools/ota_update.sh", "exit 0\n", 0755}}));
        noScript = test::ReadFile(path);
    }
    const std::string zip = test::ReadFile(work_.Path() / "package.zip");
    std::shared_ptr<test::StopFlag> drip;
    struct Case {
        const char* name;
        test::SiteFile package;
        std::function<void()> arrange;
        std::function<bool()> reached;  // the end to close the window at
    };
    // The line is captured by value, since the returned function is called long after the
    // parameter is gone.
    auto traced = [&](const std::string& line) { return [this, line] { return Traced(line); }; };
    // Each package gets one step further or fails in another way: bad.zip has the good archive's
    // bytes with a check value that does not fit, while broken.zip passes its check and fails only
    // at unpacking. The cancelled download has no status line to wait for, so the server's request
    // log shows when to close the window.
    const Case cases[] = {
        {"a package the server does not have",
         {"1.0.3-1.0.5", "gone.zip", "gone package"},
         [&] { site_.Unserve("/files/gone.zip"); },
         traced("status: " + updater::FormatText(TextKey::DownloadFailed, "gone.zip"))},
        {"a package that fails its check",
         {"1.0.3-1.0.5", "bad.zip", zip, "", "", std::string(32, '0')},
         [] {},
         traced("status: " + updater::FormatText(TextKey::VerifyFailed, "bad.zip"))},
        {"a package that does not unpack",
         {"1.0.3-1.0.5", "broken.zip", "not a zip"},
         [] {},
         traced("status: 解压失败")},
        {"a package without its script at the top",
         {"1.0.3-1.0.5", "noscript.zip", noScript},
         [] {},
         traced("status: 找不到升级批处理文件，升级失败")},
        {"cancelled while the package downloads",
         {"1.0.3-1.0.5", "slow.zip", std::string(1000, '[')},
         [&] { drip = site_.ServeDripping("/files/slow.zip"); },
         [&] {
             const auto requests = site_.Requests();
             return std::find(requests.begin(), requests.end(), "GET /files/slow.zip") !=
                    requests.end();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(trace_);
        site_.Serve("/ota/UpdateConfig_OTA.ini", site_.OtaManifest("1.0.5", c.package));
        // Runs after OtaManifest, which also publishes the package, so that removing or slowing
        // the file takes effect.
        c.arrange();
        auto program = Start("yes");
        ASSERT_NE(program, nullptr);
        // The result is kept and checked only after the signal, so the program is told to close
        // even when the expected end never came.
        const bool reached = test::WaitUntil(c.reached, 30s);
        ::kill(program->Pid(), SIGTERM);
        EXPECT_TRUE(reached) << test::ReadFile(trace_);
        EXPECT_EQ(EndOf(*program), 1) << test::ReadFile(trace_);
        // Only the last case sets this; the slow response is released once the program has ended.
        if (drip) drip->Set();
    }
    // The archive in bad.zip carries the real script, so a marker here would mean that it ran
    // despite the failed check.
    EXPECT_FALSE(fs::exists(marker_)) << "no script ran";
}

}  // namespace
}  // namespace lumo
