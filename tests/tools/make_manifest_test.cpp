// lumo-make-manifest as a publisher uses it: its manifests are fetched, verified and placed by
// both updaters' workers from a loopback server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "platform/process.h"
#include "tests/support/update_site.h"
#include "updater_engine/file_digest.h"
#include "updater_engine/manifest_trust.h"
#include "updater_engine/update_config.h"
#include "updater_engine/update_thread.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Each published file exists twice: in publisher_, the folder the tool reads, and on site_, the
// server the workers download from. A manifest describes the first copy and a worker fetches the
// second, so a test has to publish its files before it runs the tool. googletest builds a new
// fixture for each test, so the members start afresh every time.
class MakeManifestTest : public ::testing::Test {
  protected:
    // Runs the tool; its exit code.
    int Run(std::vector<std::string> args) {
        platform::SpawnRequest request;
        request.program = std::string(LUMO_BIN_DIR) + "/lumo-make-manifest";
        // argv[0] is the program itself, so the caller's arguments start at argv[1].
        request.argv = {request.program};
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.output = platform::ChildOutput::Null;
        auto child = platform::ChildProcess::Start(request);
        // -1 marks a child that did not start. The tests expect 0, 1 or 2, so a missing tool fails
        // them instead of passing for a refusal.
        return child ? child->Wait() : -1;
    }

    // Runs the tool; its exit code, and what it wrote to its standard output in `output`.
    int RunAndRead(std::vector<std::string> args, std::string& output) {
        platform::SpawnRequest request;
        request.program = std::string(LUMO_BIN_DIR) + "/lumo-make-manifest";
        request.argv = {request.program};
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.output = platform::ChildOutput::Pipe;
        auto child = platform::ChildProcess::Start(request);
        if (!child) return -1;
        // The pipe is emptied before Wait: a child that had filled it would block in its write and
        // never exit. The body is empty because Read itself stores the bytes in `output`, and
        // every status but Data ends the loop.
        while (child->Read(output, 4096, std::chrono::seconds(20)) ==
               platform::ChildProcess::ReadStatus::Data) {
        }
        return child->Wait();
    }

    // Puts `content` into the publisher's folder and onto the server.
    void Publish(const std::string& where, const std::string& name, const std::string& content) {
        test::WriteFile(publisher_.Path() / where / name, content);
        // The URL leaves out `where`: languages/EN/en.pak is served as /updates/en.pak. All
        // published files share this one flat folder, so two files of one name would need the same
        // URL.
        site_.Serve("/updates/" + name, content);
    }

    // `language` decides which language files a worker takes. With the first test's options, 2052
    // leads to the CN folder and 1033, which has no mapping, to the default EN.
    updater::UpdateEnvironment Environment(uint16_t language) const {
        updater::UpdateEnvironment environment;
        environment.appDirectory = site_.AppDirectory();
        environment.languageId = language;
        environment.ownExecutableName = "Lumo_UpdateClient";
        environment.download.throttle = false;
        // The pause becomes a no-op and the download runs unthrottled, so the workers lose no time
        // to deliberate waiting.
        environment.digest.sleep = [](std::chrono::milliseconds) {};
        return environment;
    }

    test::UpdateSite site_;
    test::TempDir publisher_;
};

TEST_F(MakeManifestTest, AFlashManifestIsFetchedVerifiedAndPlaced) {
    Publish("common", "settings.cfg", "new settings");
    Publish("languages/EN", "en.pak", "english");
    Publish("languages/CN", "cn.pak", "chinese");
    Publish("image", "image.zip", test::FlashImageArchive("image"));
    // The manifest is written straight into the application's folder and handed to the worker by
    // path, so this test covers the tool and the worker without fetching the manifest itself.
    const std::string manifest = (site_.App() / "UpdateConfig.ini").string();
    ASSERT_EQ(Run({"flash", site_.Url("/updates/"), publisher_.Path().string(), "-o", manifest,
                   "--language", "2052=CN", "--default", "EN"}),
              0);

    const updater::UpdateManifest read(manifest);
    const auto files = read.FlashFiles(1033);
    // Four files were published, but 1033 gets three: settings.cfg, the default language's en.pak
    // and image.zip. The other language's file must not be counted.
    ASSERT_EQ(files.sections.size(), 3u);
    EXPECT_EQ(read.File(files.sections.back()).name, "image.zip") << "the image archive comes last";
    EXPECT_EQ(read.File(read.FlashFiles(2052).sections.back()).name, "image.zip");

    // The worker runs with 2052, the mapped language, while the section count above used the
    // default one, so both ways of choosing a language are covered.
    updater::CUpdateThread worker(updater::CUpdateThread::Kind::Flash, Environment(2052));
    worker.manifestPath = manifest;
    EXPECT_EQ(worker.Run(), 1);
    EXPECT_EQ(test::ReadFile(site_.App() / "settings.cfg"), "new settings");
    EXPECT_EQ(test::ReadFile(site_.App() / "cn.pak"), "chinese");
    // The archive goes into the Update subfolder, unlike the configuration and language files,
    // which land directly in the application's folder.
    EXPECT_TRUE(fs::exists(site_.App() / "Update" / "image.zip"));
}

TEST_F(MakeManifestTest, AnOtaManifestOffersThePackageToEveryOlderVersion) {
    Publish("package", "package 1.0.5.zip", "the package");  // a blank in the name, escaped
    Publish("languages/EN", "en.pak", "english");
    const std::string manifest = (site_.App() / "UpdateConfig_OTA.ini").string();
    // The URL has no closing slash here, while the flash test passes one. The worker below can
    // only find the files under /updates/ if the tool joins both forms correctly. Each --from
    // makes one more section that leads to the package.
    ASSERT_EQ(Run({"ota", site_.Url("/updates"), publisher_.Path().string(), "-o", manifest,
                   "--version", "1.0.5", "--from", "1.0.3", "--from", "1.0.4", "--default", "EN"}),
              0);
    const updater::UpdateManifest read(manifest);
    EXPECT_EQ(read.OfferedVersion(), "1.0.5");
    // Section names have the form FROM-TO, here 1.0.4-1.0.5. This line reads the section of one
    // --from value and the worker below uses that of the other, so both are covered.
    EXPECT_EQ(read.File("1.0.4-1.0.5").name, "package 1.0.5.zip");

    updater::CUpdateThread worker(updater::CUpdateThread::Kind::Ota, Environment(1033));
    worker.manifestPath = manifest;
    // An OTA worker has to be told its package section, which stands for the step from the
    // installed version to the offered one.
    worker.packageSection = "1.0.3-1.0.5";
    EXPECT_EQ(worker.Run(), 1);
    EXPECT_EQ(test::ReadFile(site_.App() / "OTAUpdate" / "package 1.0.5.zip"), "the package");
    // An OTA run puts the language file beside the package in OTAUpdate, not into the
    // application's folder as a flash run does.
    EXPECT_EQ(test::ReadFile(site_.App() / "OTAUpdate" / "en.pak"), "english");
}

// Computes the expected digest directly with OpenSSL, apart from the tool that is tested.
// BytesToHex gives the text form that is compared with the manifest. The 32 bytes of the buffer
// are exactly the length of a SHA-256 digest.
std::string Sha256Hex(const std::string& bytes) {
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return updater::BytesToHex(digest, length);
}

// The publisher's whole key workflow: a key, its line for the updaters' configuration, a
// signed manifest with its serial, expiry and SHA-256 digests, which the updaters accept.
TEST_F(MakeManifestTest, KeygenAndSignMakeManifestsThatTheUpdatersAccept) {
    const std::string key = (publisher_.Path() / "publisher.key").string();
    std::string printed;
    ASSERT_EQ(RunAndRead({"keygen", key}, printed), 0);
    // The match refers into `printed`, so that string must stay unchanged while the match is read.
    // This is why the second keygen run further down writes to a string of its own.
    std::smatch match;
    // Its own lines end the output (the hint before them goes to the error stream).
    ASSERT_TRUE(std::regex_search(printed, match,
                                  std::regex("\\[Trust\\]\nPublicKey=([A-Za-z0-9+/]{43}=)\n$")))
        << printed;
    // 43 base64 characters and one = make 44, which decode to 33 bytes less one of padding: a key
    // of 32 bytes. Group 1 is the key alone, for VerifyDetached; the whole match keeps the [Trust]
    // heading, for the configuration file.
    const std::string publicKey = match[1];
    const std::string trustLines = match[0];
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. What remains must be 0600: the owner may
    // read and write, nobody else may do either.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(printed.find("PRIVATE"), std::string::npos) << "the private key is never shown";
    const std::string keyBytes = test::ReadFile(key);
    std::string again;
    EXPECT_EQ(RunAndRead({"keygen", key}, again), 1) << "an existing key is never replaced";
    // The exit code alone would not show a tool that empties the file first and refuses
    // afterwards, so the bytes are compared too.
    EXPECT_EQ(test::ReadFile(key), keyBytes);

    Publish("common", "settings.cfg", "new settings");
    Publish("image", "image.zip", test::FlashImageArchive("image"));
    const fs::path manifest = publisher_.Path() / "UpdateConfig.ini";
    // The serial is the time of signing in seconds. Taking the clock before and after the run
    // gives bounds that hold however long the tool takes.
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    // No languages were published, so no --default is needed. The manifest stays in the
    // publisher's folder this time and reaches the application only by download.
    ASSERT_EQ(Run({"flash", site_.Url("/updates/"), (publisher_.Path()).string(), "-o",
                   manifest.string(), "--sign", key, "--expires", "30"}),
              0);
    const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    const std::string bytes = test::ReadFile(manifest);
    // The signature is a separate file named after the manifest with .sig added. It covers the
    // manifest's exact bytes, so the same `bytes` are verified here and served below.
    const std::string signature = test::ReadFile(manifest.string() + ".sig");
    EXPECT_TRUE(updater::VerifyDetached(publicKey, bytes, signature));

    const updater::UpdateManifest read(manifest.string());
    const uint64_t serial = std::stoull(read.Ini().GetString("UPDATE", "Serial"));
    EXPECT_GE(serial, before);
    EXPECT_LE(serial, after);
    // The expiry counts from the serial, not from a second look at the clock: 30 days are 30 *
    // 86400 = 2592000 seconds, so a serial of 1000000000 gives 1002592000.
    EXPECT_EQ(read.Ini().GetString("UPDATE", "Expires"), std::to_string(serial + 30 * 86400));
    EXPECT_EQ(read.File("CommonFile1").sha256, Sha256Hex("new settings"));
    // The image archive is numbered along with the common files and after them: settings.cfg is
    // CommonFile1, image.zip CommonFile2.
    EXPECT_EQ(read.File("CommonFile2").sha256,
              Sha256Hex(test::ReadFile(publisher_.Path() / "image" / "image.zip")));

    // The updaters' side: the line printed goes into the configuration, the manifest and its
    // signature onto the server.
    site_.Serve("/updates/UpdateConfig.ini", bytes);
    // Only the manifest is downloaded to the local path below, so the trust check has to get the
    // signature from the server, at the manifest's URL with .sig added.
    site_.Serve("/updates/UpdateConfig.ini.sig", signature);
    // The printed lines go in unchanged, heading included, which shows that a publisher can paste
    // the output of keygen as it is.
    test::WriteFile(site_.App() / "UpdateServerConfig.ini",
                    "[URL]\nURL=" + site_.Url("/updates/UpdateConfig.ini") + "\n" + trustLines);
    const std::string local = (site_.App() / "UpdateConfig.ini").string();
    ASSERT_EQ(updater::DownloadToFile(site_.Url("/updates/UpdateConfig.ini"), local, nullptr), 0);
    updater::TrustOptions trust;
    // The keys are read back from the configuration file instead of being passed on from
    // `publicKey`, so the way through that file is tested as well.
    trust.keys = updater::TrustedKeys((site_.App() / "UpdateServerConfig.ini").string());
    trust.appDirectory = site_.AppDirectory();
    EXPECT_EQ(updater::CheckFetchedManifest(site_.Url("/updates/UpdateConfig.ini"), local,
                                            "UpdateConfig.ini", trust, {}),
              updater::ManifestTrust::Trusted);
    // The worker gets the same local file that the check has just accepted, so the check has to
    // come first.
    updater::CUpdateThread worker(updater::CUpdateThread::Kind::Flash, Environment(1033));
    worker.manifestPath = local;
    EXPECT_EQ(worker.Run(), 1) << "every file carries the SHA-256 that a named key requires";
    EXPECT_EQ(test::ReadFile(site_.App() / "settings.cfg"), "new settings");

    // Unsigned manifests stay as they were: no serial, no signature file.
    const fs::path plain = publisher_.Path() / "plain.ini";
    ASSERT_EQ(
        Run({"flash", site_.Url("/updates/"), publisher_.Path().string(), "-o", plain.string()}),
        0);
    EXPECT_FALSE(fs::exists(plain.string() + ".sig"));
    EXPECT_EQ(updater::UpdateManifest(plain.string()).Ini().HasSection("UPDATE"), false);
    // The digests do not depend on signing: an unsigned manifest carries the SHA-256 of its files
    // too.
    EXPECT_EQ(updater::UpdateManifest(plain.string()).File("CommonFile1").sha256,
              Sha256Hex("new settings"));
    // --expires means nothing without a signature, and signing needs a key.
    EXPECT_EQ(Run({"flash", "http://h", publisher_.Path().string(), "-o", plain.string(),
                   "--expires", "3"}),
              2);
    // The two failures differ in status: options that do not fit together are a wrong command line
    // (2), while a key file that does not exist fails the work itself (1).
    EXPECT_EQ(Run({"flash", "http://h", publisher_.Path().string(), "-o", plain.string(), "--sign",
                   (publisher_.Path() / "nokey").string()}),
              1);
}

// Every case starts from an empty folder, must end with status 1 and must leave no manifest
// behind, so a refusal never produces a partial file.
TEST_F(MakeManifestTest, RefusesWhatNoManifestCanCarry) {
    struct Case {
        const char* label;
        // Runs inside the loop, after the folder has been emptied. Files written while the table
        // is built would be gone before the tool saw them.
        std::function<void()> prepare;
        std::vector<std::string> args;
    };
    // The output lies inside the publisher's folder, so emptying that folder also removes an
    // out.ini left by an earlier case, and the check for its absence speaks of the current case
    // only.
    const std::string out = (publisher_.Path() / "out.ini").string();
    const std::string folder = publisher_.Path().string();
    // A valid image, so that only the file under test can make the tool refuse.
    auto withImage = [&](const std::string& file) {
        test::WriteFile(publisher_.Path() / "image" / "image.zip", "x");
        test::WriteFile(publisher_.Path() / file, "y");
    };
    // In INI text = parts a key from its value and brackets enclose section names. The byte FF
    // cannot occur in UTF-8. languages/EN/image.zip collides with image/image.zip because both
    // would have the same URL. The last case names a default language although the folder has no
    // languages.
    const std::vector<Case> cases = {
        {"a name with a backslash",
         [&] { withImage("common/a\\b.cfg"); },
         {"flash", "http://h", folder, "-o", out}},
        {"a name with =",
         [&] { withImage("common/a=b.cfg"); },
         {"flash", "http://h", folder, "-o", out}},
        {"a name with a bracket",
         [&] { withImage("common/[a].cfg"); },
         {"flash", "http://h", folder, "-o", out}},
        {"a name ending in a blank",
         [&] { withImage("common/a.cfg "); },
         {"flash", "http://h", folder, "-o", out}},
        {"a name in quotes",
         [&] { withImage("common/\"a.cfg\""); },
         {"flash", "http://h", folder, "-o", out}},
        {"a name that is not UTF-8",
         [&] { withImage("common/a\xFF.cfg"); },
         {"flash", "http://h", folder, "-o", out}},
        {"two files of one name",
         [&] { withImage("languages/EN/image.zip"); },
         {"flash", "http://h", folder, "-o", out, "--default", "EN"}},
        {"languages without a default",
         [&] { withImage("languages/EN/en.pak"); },
         {"flash", "http://h", folder, "-o", out}},
        {"a language section named like the common one",
         [&] { withImage("languages/Common/x.pak"); },
         {"flash", "http://h", folder, "-o", out, "--default", "Common"}},
        {"no image", [] {}, {"flash", "http://h", folder, "-o", out}},
        {"ota without versions",
         [&] { test::WriteFile(publisher_.Path() / "package" / "p.zip", "x"); },
         {"ota", "http://h", folder, "-o", out}},
        {"unknown language section",
         [&] { test::WriteFile(publisher_.Path() / "image" / "image.zip", "x"); },
         {"flash", "http://h", folder, "-o", out, "--default", "XX"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The path stays the same when the folder is made anew, so `folder` and `out` remain valid
        // for every case.
        fs::remove_all(publisher_.Path());
        fs::create_directories(publisher_.Path());
        c.prepare();
        EXPECT_EQ(Run(c.args), 1);
        EXPECT_FALSE(fs::exists(out));
    }
    // The same folder without the offending file is accepted.
    fs::remove_all(publisher_.Path());
    // Differs from the refused "common/a.cfg " only by the blank at its end, so the refusal there
    // was due to that blank.
    withImage("common/a.cfg");
    EXPECT_EQ(Run({"flash", "http://h", folder, "-o", out}), 0);
}

}  // namespace
}  // namespace lumo
