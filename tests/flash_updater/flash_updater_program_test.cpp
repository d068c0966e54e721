// The real Lumo_UpdateClient program, copied into a program folder of its own, against a
// loopback update server. The program runs offscreen; its message boxes are answered and
// its window traced through the environment (LUMO_UI_ANSWERS, LUMO_UI_TRACE).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "platform/process.h"
#include "platform/system_language.h"
#include "tests/support/fake_tool.h"
#include "tests/support/stop_flag.h"
#include "tests/support/update_site.h"
#include "tests/support/wait.h"
#include "tests/support/zip_builder.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/manifest_trust.h"
#include "updater_engine/part_store.h"
#include "updater_engine/update_texts.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::TextKey;

// Running, not merely waiting to be reaped by this test.
bool StillRunning(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    if (!(stat >> pidField >> name >> state)) return false;
    return state != "Z" && state != "X";
}

// The program's texts follow the system's language, as the program's do.
std::string Text(TextKey key) {
    return updater::UpdateText(key);
}

class FlashUpdaterProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        updater::InitUpdateTexts(updater::UpdaterProgram::Flash,
                                 platform::GetSystemDefaultLangID());
        fs::copy_file(fs::path(LUMO_BIN_DIR) / "Lumo_UpdateClient",
                      site_.App() / "Lumo_UpdateClient");
        ::setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    void TearDown() override {
        for (const char* name :
             {"LUMO_UI_TRACE", "LUMO_UI_ANSWERS", "LUMO_FAKE_LOG", "LUMO_FAKE_BURSTS",
              "LUMO_FAKE_GATE", "LUMO_FAKE_FLOOD", "LUMO_FAKE_EXIT", "XDG_RUNTIME_DIR"}) {
            ::unsetenv(name);
        }
    }

    // Starts the program with its own trace file and these scripted answers; with `output`
    // its standard output and errors can be read.
    std::unique_ptr<platform::ChildProcess> Start(
        const std::string& trace, const std::string& answers,
        platform::ChildOutput output = platform::ChildOutput::Null) {
        ::setenv("LUMO_UI_TRACE", trace.c_str(), 1);
        ::setenv("LUMO_UI_ANSWERS", answers.c_str(), 1);
        platform::SpawnRequest request;
        request.program = (site_.App() / "Lumo_UpdateClient").string();
        // Arguments change nothing, not even those Qt would take for its own.
        request.argv = {request.program, "CurrentVersion=1.0.0", "-platform", "nosuch", "-reverse"};
        // Our own program: it follows the test's unattended run.
        request.passLumoSettings = true;
        request.input = platform::ChildInput::Null;
        request.output = output;
        return platform::ChildProcess::Start(request);
    }

    std::string TracePath(const std::string& name = "trace") const {
        return (work_.Path() / name).string();
    }

    static std::vector<std::string> TraceLines(const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static bool Traced(const std::string& path, const std::string& line) {
        const auto lines = TraceLines(path);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The program's exit code, once it has ended by itself: 0 when it flashed, 1 when not.
    static int EndOf(platform::ChildProcess& program, std::chrono::milliseconds timeout = 20s) {
        if (!test::WaitUntil([&] { return program.HasEnded(); }, timeout)) {
            program.Terminate();
            ADD_FAILURE() << "the program did not end";
        }
        return program.Wait();
    }

    static std::string Message(TextKey text) {
        return "message: " + Text(TextKey::AppTitle) + " | " + Text(text);
    }

    test::UpdateSite site_;
    test::TempDir runtime_;
    test::TempDir work_;
};

TEST_F(FlashUpdaterProgramTest, WithoutServerConfigItSaysSoAndKeepsTheOldManifest) {
    test::WriteFile(site_.App() / "UpdateConfig.ini", "[COMMON]\nFileCount=0\n");
    auto program = Start(TracePath(), "ok");
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(EndOf(*program), 1);
    EXPECT_EQ(TraceLines(TracePath()), std::vector<std::string>{Message(TextKey::NoServerConfig)});
    EXPECT_EQ(test::ReadFile(site_.App() / "UpdateConfig.ini"), "[COMMON]\nFileCount=0\n");
    EXPECT_TRUE(site_.Requests().empty());
}

// A server that drips its manifest byte by byte never keeps the program from ending: a
// termination signal ends it within about a second, lock and all.
TEST_F(FlashUpdaterProgramTest, ATerminationEndsAManifestFetchThatDrips) {
    const auto stop = site_.ServeDripping("/drip/UpdateConfig.ini");
    site_.WriteServerConfig(site_.Url("/drip/UpdateConfig.ini"));
    auto program = Start(TracePath(), "");
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return !site_.Requests().empty(); }));
    const auto asked = std::chrono::steady_clock::now();
    ::kill(program->Pid(), SIGTERM);
    const bool ended = test::WaitUntil([&] { return program->HasEnded(); }, 5s);
    const auto took = std::chrono::steady_clock::now() - asked;
    stop->Set();
    if (!ended) program->Terminate();
    ASSERT_TRUE(ended) << "still fetching 5 s after SIGTERM";
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(program->Wait(), 1) << "ended as a failed check ends, with nothing installed";
    EXPECT_FALSE(fs::exists(site_.App() / "UpdateConfig.ini")) << "no half manifest stays";
}

TEST_F(FlashUpdaterProgramTest, AnUnreachableServerIsReportedAndTheOldManifestIsGone) {
    test::WriteFile(site_.App() / "UpdateConfig.ini", "[COMMON]\nFileCount=0\n");
    site_.WriteServerConfig("http://127.0.0.1:1/UpdateConfig.ini");
    auto program = Start(TracePath(), "ok");
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(EndOf(*program), 1);
    EXPECT_EQ(TraceLines(TracePath()),
              std::vector<std::string>{Message(TextKey::ServerConnectFailed)});
    EXPECT_FALSE(fs::exists(site_.App() / "UpdateConfig.ini"));
}

// A manifest is a small file: one above 16 MiB is a failed fetch, reported as an unreachable
// server is, and no window opens. Neither it nor a manifest cut short leaves what arrived in
// the program folder.
TEST_F(FlashUpdaterProgramTest, AManifestAbove16MiBOrCutShortIsAFailedFetchThatLeavesNothing) {
    std::string oversize = "[COMMON]\nFileCount=0\n";
    oversize.resize((16 << 20) + 1, ';');
    std::string whole = "[COMMON]\nFileCount=0\n";
    whole.resize(1 << 20, ';');
    const struct {
        const char* label;
        test::UpdateSite::Handler handler;
    } cases[] = {
        {"above 16 MiB",
         [&](const httplib::Request&, httplib::Response& response) {
             response.set_content(oversize, "text/plain");
         }},
        // Without a length the bound is found only once 16 MiB have arrived.
        {"above 16 MiB, without a length",
         [&](const httplib::Request&, httplib::Response& response) {
             response.set_chunked_content_provider(
                 "text/plain", [&](size_t offset, httplib::DataSink& sink) {
                     if (offset >= oversize.size()) {
                         sink.done();
                         return true;
                     }
                     return sink.write(oversize.data() + offset,
                                       std::min<size_t>(65536, oversize.size() - offset));
                 });
         }},
        {"cut short",
         [&](const httplib::Request&, httplib::Response& response) {
             response.set_content_provider(
                 whole.size(), "text/plain",
                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                     // Half the announced length, then the line drops.
                     if (offset >= whole.size() / 2) return false;
                     return sink.write(whole.data() + offset,
                                       std::min(length, whole.size() / 2 - offset));
                 });
         }},
    };
    site_.WriteServerConfig(site_.Url("/manifest"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        site_.Handle("/manifest", c.handler);
        const std::string trace = TracePath(c.label);
        auto program = Start(trace, "ok");
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(EndOf(*program), 1);
        EXPECT_EQ(TraceLines(trace),
                  std::vector<std::string>{Message(TextKey::ServerConnectFailed)});
        EXPECT_FALSE(fs::exists(site_.App() / "UpdateConfig.ini"))
            << "what arrived of the manifest was left behind";
    }
}

// Only a flashing tool that an earlier flash started from this program's download folder is
// ended; a program of the same name anywhere else is somebody else's and keeps running.
// A publisher key named: a manifest that its key did not sign is refused before anything is
// downloaded, placed or run; one that it signed goes to the window as always.
TEST_F(FlashUpdaterProgramTest, WithAPublisherKeyOnlyASignedManifestReachesTheWindow) {
    std::string publicKey, otherKey, error;
    const std::string key = (work_.Path() / "publisher.key").string();
    const std::string forger = (work_.Path() / "forger.key").string();
    ASSERT_TRUE(updater::GenerateSigningKey(key, publicKey, error));
    ASSERT_TRUE(updater::GenerateSigningKey(forger, otherKey, error));
    // Its file is not on the server, so a window that starts the worker says so.
    std::string manifest = site_.FlashManifest({{"CommonFile1", "gone.bin", "x"}});
    site_.Unserve("/files/gone.bin");
    manifest = "[UPDATE]\nManifest=UpdateConfig.ini\nSerial=7\n" + manifest;
    site_.WriteServerConfig(site_.Url("/UpdateConfig.ini"));
    test::WriteFile(site_.App() / "UpdateServerConfig.ini",
                    test::ReadFile(site_.App() / "UpdateServerConfig.ini") +
                        "[Trust]\nPublicKey=" + publicKey + "\n");

    site_.ServeSigned("/UpdateConfig.ini", manifest, forger);
    auto refused = Start(TracePath("refused"), "ok");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(EndOf(*refused), 1);
    EXPECT_EQ(
        TraceLines(TracePath("refused")),
        std::vector<std::string>{"message: " + Text(TextKey::AppTitle) + " | " +
                                 updater::FormatText(TextKey::VerifyFailed, "UpdateConfig.ini")});
    EXPECT_FALSE(fs::exists(site_.App() / "UpdateConfig.ini"));
    EXPECT_FALSE(fs::exists(site_.App() / "Update"));
    EXPECT_EQ(site_.Requests(),
              (std::vector<std::string>{"GET /UpdateConfig.ini", "GET /UpdateConfig.ini.sig"}));

    site_.ServeSigned("/UpdateConfig.ini", manifest, key);
    auto taken = Start(TracePath("taken"), "ok");
    ASSERT_NE(taken, nullptr);
    const std::string failed =
        "status: " + updater::FormatText(TextKey::DownloadFailed, "gone.bin");
    ASSERT_TRUE(test::WaitUntil([&] { return Traced(TracePath("taken"), failed); }, 20s));
    ::kill(taken->Pid(), SIGTERM);
    EXPECT_EQ(EndOf(*taken), 1);
    EXPECT_TRUE(fs::exists(site_.App() / "UpdateConfig.ini"));
}

// Without a publisher key, whoever answers the manifest's address writes the manifest. Its
// files still go into the program folder; one aimed at the user's account, beside the folder
// or at the file that says where updates come from fails as any placement does, and nothing
// lands there.
TEST_F(FlashUpdaterProgramTest, AnUnsignedManifestPlacesNothingOutsideTheProgramFolder) {
    test::TempDir home;
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome != nullptr ? savedHome : "";
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string oldConfig = savedConfig != nullptr ? savedConfig : "";
    // The program's <PROFILE> and <SMSTARTUP> are in a home of the test's own.
    ::setenv("HOME", home.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.Path() / ".config").c_str(), 1);
    fs::create_directories(home.Path() / ".local/bin");
    fs::create_directories(home.Path() / ".config/autostart");
    site_.WriteServerConfig(site_.Url("/UpdateConfig.ini"));
    const std::string config = test::ReadFile(site_.App() / "UpdateServerConfig.ini");
    const std::string pid = std::to_string(::getpid());
    struct Case {
        const char* label;
        std::string name;
        std::string destPath;
        fs::path target;
    };
    const Case cases[] = {
        {"a script in ~/.local/bin", "lumo-run", "<PROFILE>/.local/bin/",
         home.Path() / ".local/bin/lumo-run"},
        {"an autostart entry", "evil.desktop", "<SMSTARTUP>\\",
         home.Path() / ".config/autostart/evil.desktop"},
        {"an absolute folder", "abs.dat", home.Dir(), home.Path() / "abs.dat"},
        {"the folder above", "up-" + pid + ".dat", "<INSTDIR>..\\",
         site_.App().parent_path() / ("up-" + pid + ".dat")},
        {"the server configuration", "UpdateServerConfig.ini", "<INSTDIR>",
         site_.App() / "UpdateServerConfig.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string trace = TracePath(c.name);
        const std::string hostile = "#!/bin/sh\n# " + c.name + "\n";
        fs::remove(site_.App() / "settings.cfg");
        site_.Serve(
            "/UpdateConfig.ini",
            site_.FlashManifest({{"CommonFile1", "settings.cfg", "new settings", "<INSTDIR>"},
                                 {"CommonFile2", c.name, hostile, c.destPath}}));
        auto program = Start(trace, "ok");
        ASSERT_NE(program, nullptr);
        const std::string failed = "status: " + updater::FormatText(TextKey::PlaceFailed, c.name);
        const bool reached = test::WaitUntil([&] { return Traced(trace, failed); }, 30s);
        ::kill(program->Pid(), SIGTERM);
        EXPECT_TRUE(reached) << test::ReadFile(trace);
        EXPECT_EQ(EndOf(*program), 1);
        EXPECT_EQ(test::ReadFile(site_.App() / "settings.cfg"), "new settings")
            << "the program folder takes files";
        if (c.name == "UpdateServerConfig.ini") {
            EXPECT_EQ(test::ReadFile(c.target), config);
            test::WriteFile(c.target, config);
        } else {
            EXPECT_FALSE(fs::exists(c.target));
            std::error_code ec;
            fs::remove(c.target, ec);
        }
    }
    if (savedHome != nullptr) {
        ::setenv("HOME", oldHome.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    if (savedConfig != nullptr) {
        ::setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// A key written under a name the updater does not read, or in a second [Trust] section, must
// not turn the check off: every manifest is refused with the box of a failed signature, and the
// program names the line it could not read on its standard error.
TEST_F(FlashUpdaterProgramTest, AKeyThatIsNotReadRefusesEveryManifest) {
    std::string publicKey, error;
    ASSERT_TRUE(
        updater::GenerateSigningKey((work_.Path() / "publisher.key").string(), publicKey, error));
    // Unsigned, and it would place a script.
    site_.Serve("/UpdateConfig.ini",
                site_.FlashManifest({{"CommonFile1", "run.sh", "#!/bin/sh\n", "<INSTDIR>"}}));
    site_.WriteServerConfig(site_.Url("/UpdateConfig.ini"));
    const std::string config = test::ReadFile(site_.App() / "UpdateServerConfig.ini");
    const struct {
        const char* label;
        std::string trust;
        std::string named;
    } cases[] = {
        {"numbered from one", "[Trust]\nPublicKey1=" + publicKey + "\n", "PublicKey1"},
        {"with a blank", "[Trust]\nPublic Key=" + publicKey + "\n", "Public Key"},
        {"with an underscore", "[TRUST]\nPublicKey_2=" + publicKey + "\n", "PublicKey_2"},
        {"in a second section", "[Trust]\n[trust]\nPublicKey=" + publicKey + "\n", "PublicKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::WriteFile(site_.App() / "UpdateServerConfig.ini", config + c.trust);
        const std::string trace = TracePath(c.label);
        auto program = Start(trace, "ok", platform::ChildOutput::Pipe);
        ASSERT_NE(program, nullptr);
        std::string output;
        while (program->Read(output, 4096, 20s) == platform::ChildProcess::ReadStatus::Data) {
        }
        EXPECT_EQ(EndOf(*program), 1);
        EXPECT_EQ(TraceLines(trace),
                  (std::vector<std::string>{
                      "message: " + Text(TextKey::AppTitle) + " | " +
                      updater::FormatText(TextKey::VerifyFailed, "UpdateConfig.ini")}));
        EXPECT_NE(output.find("[Trust] " + c.named + "="), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(site_.App() / "UpdateConfig.ini"));
        EXPECT_FALSE(fs::exists(site_.App() / "Update"));
        EXPECT_FALSE(fs::exists(site_.App() / "run.sh"));
    }
    EXPECT_TRUE(site_.Requests().empty()) << "a manifest that would be refused is not even fetched";
}

TEST_F(FlashUpdaterProgramTest, StaleFlashingToolsEndBeforeTheManifestIsFetched) {
    auto startCopy = [&](const fs::path& folder, const std::string& name) {
        fs::create_directories(folder);
        fs::copy_file("/bin/sleep", folder / name);
        platform::SpawnRequest request;
        request.program = (folder / name).string();
        request.argv = {name, "600"};
        return platform::ChildProcess::Start(request);
    };
    auto stale = startCopy(site_.App() / "Update" / "image" / "img" / "file", "NVFLASH");
    auto other = startCopy(site_.App() / "Update", "nvflash2");
    auto elsewhere = startCopy(work_.Path() / "other-program", "nvflash");
    ASSERT_TRUE(stale && other && elsewhere);
    std::atomic<int> staleAtFetch{-1};
    site_.Handle("/manifest", [&](const httplib::Request&, httplib::Response& response) {
        staleAtFetch = StillRunning(stale->Pid()) ? 1 : 0;
        response.status = 404;
    });
    site_.WriteServerConfig(site_.Url("/manifest"));
    auto program = Start(TracePath(), "ok");
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(EndOf(*program), 1);
    EXPECT_EQ(staleAtFetch.load(), 0) << "NVFLASH still ran when the manifest was fetched";
    EXPECT_EQ(stale->Wait(), 128 + SIGKILL);
    EXPECT_FALSE(other->HasEnded());
    EXPECT_FALSE(elsewhere->HasEnded())
        << "a same-named program outside the download folder was ended";
    other->Terminate();
    elsewhere->Terminate();
}

TEST_F(FlashUpdaterProgramTest, ASecondUpdaterEndsSilentlyWhileTheFirstRuns) {
    site_.WriteServerConfig("");  // no address: the window opens and says there is no manifest
    auto first = Start(TracePath("first"), "ok");
    ASSERT_NE(first, nullptr);
    const std::string noManifest =
        "message: Lumo_UpdateClient | " + Text(TextKey::ManifestOpenFailed);
    ASSERT_TRUE(test::WaitUntil([&] { return Traced(TracePath("first"), noManifest); }, 20s));

    auto second = Start(TracePath("second"), "ok");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(EndOf(*second), 1);
    EXPECT_FALSE(fs::exists(TracePath("second"))) << "no window, no message";
    EXPECT_FALSE(first->HasEnded());

    // Ending it as a session does: the window closes as its close box would.
    ::kill(first->Pid(), SIGTERM);
    EXPECT_EQ(EndOf(*first), 1);
    EXPECT_EQ(TraceLines(TracePath("first")).back(), "closed");
}

TEST_F(FlashUpdaterProgramTest, UpdatesAndFlashesEndToEnd) {
    const std::string toolLog = (work_.Path() / "tool.log").string();
    ::setenv("LUMO_FAKE_LOG", toolLog.c_str(), 1);
    ::setenv("LUMO_FAKE_BURSTS", "Nvflash v1.0\n|sending bootloader\n|done\n", 1);
    ::setenv("LUMO_FAKE_GATE", (work_.Path() / "gate").c_str(), 1);
    test::WriteFile(work_.Path() / "gate2", "");
    test::WriteFile(work_.Path() / "gate3", "");
    fs::create_directories(site_.App() / "Backup");
    test::WriteFile(site_.App() / "settings.cfg", "old settings");
    site_.Serve("/UpdateConfig.ini",
                site_.FlashManifest({{"CommonFile1", "settings.cfg", "new settings", "<INSTDIR>"}},
                                    {{"ENFile1", "image.zip", test::FlashImageArchive("image")}}));
    site_.WriteServerConfig(site_.Url("/UpdateConfig.ini"));

    auto program = Start(TracePath(), "");
    ASSERT_NE(program, nullptr);
    const std::string finished = "button: " + Text(TextKey::FinishButton);
    ASSERT_TRUE(test::WaitUntil([&] { return Traced(TracePath(), finished); }, 30s));
    // Closed after the flash's end: the update went in.
    ::kill(program->Pid(), SIGTERM);
    EXPECT_EQ(EndOf(*program), 0);

    std::vector<std::string> outputs;
    for (const std::string& line : TraceLines(TracePath())) {
        if (line.rfind("output: ", 0) == 0) outputs.push_back(line);
    }
    std::string shown;
    for (const std::string& line : outputs) shown += line.substr(8);
    EXPECT_EQ(shown, "Nvflash v1.0\\nsending bootloader\\ndone\\n");
    EXPECT_TRUE(Traced(TracePath(), "status: 正在升级,请不要拔掉电源......"));
    EXPECT_EQ(test::ReadFile(site_.App() / "settings.cfg"), "new settings");
    EXPECT_EQ(test::ReadFile(site_.App() / "Backup/settings.cfg"), "old settings");
    const auto runs = test::ReadFakeRuns(toolLog);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cwd, (site_.App() / "Update/image/img/file").string());
    EXPECT_EQ(runs[0].args.size(), 19u);
    EXPECT_EQ(site_.Requests(),
              (std::vector<std::string>{"GET /UpdateConfig.ini", "GET /files/settings.cfg",
                                        "GET /files/image.zip"}));
}

// The exit status tells the client whether a flash ran to its end, the end the window shows
// with FinishButton; every other end of the window, closed (as its close box closes it) once
// it got there, says nothing was installed.
TEST_F(FlashUpdaterProgramTest, OnlyAFlashThatRanToItsEndEndsWithZero) {
    // The tool reports a failure of its own; the window does not look at it and neither does
    // the exit status: the tool's output is its report.
    ::setenv("LUMO_FAKE_EXIT", "3", 1);
    std::string noTool;
    {
        const std::string path = (work_.Path() / "notool.zip").string();
        ASSERT_TRUE(test::WriteZip(path, {{"notool/readme.txt", "no tool here"}}));
        noTool = test::ReadFile(path);
    }
    const std::string toolLog = (work_.Path() / "tool.log").string();
    ::setenv("LUMO_FAKE_LOG", toolLog.c_str(), 1);
    const std::string zeros(32, '0');
    std::shared_ptr<test::StopFlag> drip;
    struct Case {
        const char* name;
        std::vector<test::SiteFile> files;
        std::function<void()> arrange;
        std::function<bool(const std::string& trace)> reached;  // the end to close the window at
        int status;
    };
    auto traced = [](const std::string& line) {
        return [line](const std::string& trace) { return Traced(trace, line); };
    };
    // Each file's bytes are its own: a file verified once is taken from the per-user cache.
    const Case cases[] = {
        {"a file the server does not have",
         {{"CommonFile1", "gone.bin", "gone"}},
         [&] { site_.Unserve("/files/gone.bin"); },
         traced("status: " + updater::FormatText(TextKey::DownloadFailed, "gone.bin")),
         1},
        {"a file that fails its check",
         {{"CommonFile1", "bad.bin", "bad", "", "", zeros}},
         [] {},
         traced("status: " + updater::FormatText(TextKey::VerifyFailed, "bad.bin")),
         1},
        {"a file that cannot be placed",
         {{"CommonFile1", "nowhere.bin", "nowhere", "<WINDIR>"}},
         [] {},
         traced("status: " + updater::FormatText(TextKey::PlaceFailed, "nowhere.bin")),
         1},
        {"an archive that does not unpack",
         {{"CommonFile1", "broken.zip", "not a zip"}},
         [] {},
         traced("button: " + Text(TextKey::CancelButton)),
         1},
        {"an image without its flashing tool",
         {{"CommonFile1", "notool.zip", noTool}},
         [] {},
         traced("message: Lumo_UpdateClient | 没有找到升级刷机程序,升级失败!"),
         1},
        {"cancelled while a file downloads",
         {{"CommonFile1", "slow.bin", std::string(1000, '[')}},
         [&] { drip = site_.ServeDripping("/files/slow.bin"); },
         [&](const std::string&) {
             const auto requests = site_.Requests();
             return std::find(requests.begin(), requests.end(), "GET /files/slow.bin") !=
                    requests.end();
         },
         1},
        {"a tool that ends with a failure of its own",
         {{"CommonFile1", "image.zip", test::FlashImageArchive("image")}},
         [] {},
         traced("button: " + Text(TextKey::FinishButton)),
         0},
    };
    site_.WriteServerConfig(site_.Url("/UpdateConfig.ini"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string trace = TracePath(c.name);
        site_.Serve("/UpdateConfig.ini", site_.FlashManifest(c.files));
        c.arrange();
        auto program = Start(trace, "ok");
        ASSERT_NE(program, nullptr);
        const bool reached = test::WaitUntil([&] { return c.reached(trace); }, 30s);
        ::kill(program->Pid(), SIGTERM);
        EXPECT_TRUE(reached) << test::ReadFile(trace);
        EXPECT_EQ(EndOf(*program), c.status) << test::ReadFile(trace);
        if (drip) drip->Set();
    }
    const auto runs = test::ReadFakeRuns(toolLog);
    ASSERT_EQ(runs.size(), 1u) << "only the image with its tool ran one";
    EXPECT_TRUE(runs[0].ended);
}

// An updater killed in the middle of a download leaves what it had: the next run asks only
// for the rest of the same version, and the file it places is whole.
TEST_F(FlashUpdaterProgramTest, AKilledUpdatersDownloadContinuesOnTheNextRun) {
    std::string body(3 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4093);
    const size_t half = body.size() / 2;
    const auto release = std::make_shared<test::StopFlag>();
    std::atomic<bool> halfSent{false};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> asked;  // Range, If-Range
    site_.Serve("/UpdateConfig.ini",
                site_.FlashManifest({{"CommonFile1", "big.bin", body, "<INSTDIR>"}}));
    site_.Handle("/files/big.bin", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string range = req.get_header_value("Range");
        {
            std::lock_guard lock(mutex);
            asked.emplace_back(range, req.get_header_value("If-Range"));
        }
        const_cast<httplib::Request&>(req).ranges.clear();  // answered here, not by the library
        res.set_header("ETag", "\"big-1\"");
        if (range.empty()) {
            // The line goes quiet at half; the updater is killed while it waits.
            res.set_content_provider(
                body.size(), "application/octet-stream",
                [&, release](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (offset >= half) {
                        halfSent = true;
                        release->WaitFor(60s);
                        return false;
                    }
                    return sink.write(body.data() + offset, std::min(length, half - offset));
                });
            return;
        }
        const size_t from = std::stoull(range.substr(std::string("bytes=").size()));
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(body.size() - 1) + "/" +
                                            std::to_string(body.size()));
        res.set_content(body.substr(from), "application/octet-stream");
    });
    site_.WriteServerConfig(site_.Url("/UpdateConfig.ini"));

    auto first = Start(TracePath("first"), "");
    ASSERT_NE(first, nullptr);
    // Killed once the half the server sent has reached the part (all but what the updater's
    // file buffer may still hold).
    const std::string url = site_.Url("/files/big.bin");
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            return halfSent.load() &&
                   updater::PartialDownloadBytes(url, body.size()) + 65536 >= half;
        },
        30s));
    ::kill(first->Pid(), SIGKILL);
    first->Wait();
    release->Set();
    const uint64_t held = updater::PartialDownloadBytes(url, body.size());
    ASSERT_GT(held, 0u) << "the part the killed updater received is kept";
    ASSERT_LE(held, half);

    auto second = Start(TracePath("second"), "");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(site_.App() / "big.bin"); }, 30s));
    ::kill(second->Pid(), SIGTERM);
    EXPECT_EQ(EndOf(*second), 1) << "its one file is no image: nothing was flashed";
    EXPECT_TRUE(test::ReadFile(site_.App() / "big.bin") == body);
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].first, "");
    EXPECT_EQ(asked[1].first, "bytes=" + std::to_string(held) + "-");
    EXPECT_EQ(asked[1].second, "\"big-1\"");
}

// The updater ending (its window closed) never stops a flash: the tool can write all it has
// to write, far more than a pipe holds, after the updater is gone, and reaches its end.
TEST_F(FlashUpdaterProgramTest, TheToolWritesToItsEndAfterTheUpdaterHasGone) {
    const std::string toolLog = (work_.Path() / "tool.log").string();
    ::setenv("LUMO_FAKE_LOG", toolLog.c_str(), 1);
    ::setenv("LUMO_FAKE_BURSTS", "Nvflash v1.0\n|", 1);
    ::setenv("LUMO_FAKE_FLOOD", std::to_string(1 << 20).c_str(), 1);  // after the second gate
    ::setenv("LUMO_FAKE_GATE", (work_.Path() / "gate").c_str(), 1);
    site_.Serve(
        "/UpdateConfig.ini",
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    site_.WriteServerConfig(site_.Url("/UpdateConfig.ini"));

    auto program = Start(TracePath(), "");
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(
        test::WaitUntil([&] { return Traced(TracePath(), "output: Nvflash v1.0\\n"); }, 30s));
    // Closed as its close box would close it; the updater then ends, before the flash's end
    // and so with nothing it could call installed.
    ::kill(program->Pid(), SIGTERM);
    EXPECT_EQ(EndOf(*program), 1);
    ASSERT_EQ(test::ReadFakeRuns(toolLog).size(), 1u);
    EXPECT_FALSE(test::ReadFakeRuns(toolLog)[0].ended) << "the tool is still at work";

    test::WriteFile(work_.Path() / "gate2", "");  // now it writes its megabyte
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            const auto runs = test::ReadFakeRuns(toolLog);
            return runs.size() == 1 && runs[0].ended;
        },
        20s))
        << "the tool did not reach its end:\n"
        << test::ReadFile(toolLog);
    EXPECT_EQ(test::ReadFile(toolLog).find("write-failed"), std::string::npos);
}

}  // namespace
}  // namespace lumo
