// The OTA updater's start-up check and window, in process, against a loopback update server.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "ota_updater/ota_update_app.h"
#include "ota_updater/ota_update_dlg.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "tests/support/updater_test_support.h"
#include "tests/support/wait.h"
#include "tests/support/zip_builder.h"
#include "updater_ui/update_templates.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SiteFile;
using updater::TextKey;

// Gives the bytes of a zip, or an empty string if it cannot be written. The scratch folder goes
// away on return, after the file has been read into the result.
std::string Zip(const std::vector<test::ZipEntry>& entries) {
    test::TempDir scratch;
    const std::string path = (scratch.Path() / "p.zip").string();
    return test::WriteZip(path, entries) ? test::ReadFile(path) : std::string();
}

// Ties the app to a loopback update site and records message boxes in place of showing them. A
// test sets up the manifest and the server address, queues the answer to a question, then calls
// Prepare and looks at its result, the boxes and the requests.
class OtaUpdaterTest : public ::testing::Test {
  protected:
    // These settings live outside any one window or app object. Without the reset, a stop
    // requested in one test would still hold in the next.
    void SetUp() override {
        ui::ResumeGuiCalls();
        updater::downloadStopRequested = 0;
        updater::InitUpdateTexts(updater::UpdaterProgram::Ota, 1033);
    }

    // Runs PrepareUpdate with this command line, split as the client splits it.
    bool Prepare(CLumo_UpdateClient_OTAApp& app, const std::string& commandLine) {
        std::vector<std::string> args = platform::SplitCommandLine(commandLine);
        // The pointers lead into the strings of args, which therefore must not grow or go away
        // before PrepareUpdate returns.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        return app.PrepareUpdate(static_cast<int>(argv.size()), argv.data());
    }

    // Serves a manifest with this version and points the updater's configuration at it. The
    // default package section fits an installed 1.0.3 and an offered 1.0.5.
    void OfferVersion(const std::string& version,
                      const SiteFile& package = {"1.0.3-1.0.5", "package.zip", "zip"}) {
        site_.Serve("/ota.ini", site_.OtaManifest(version, package));
        // The OTA address is the second one; the first stays empty because this updater does not
        // use it.
        site_.WriteServerConfig("", site_.Url("/ota.ini"));
    }

    test::UpdateSite site_;
    test::MessageBoxRecorder boxes_;
};

// PrepareUpdate returns true only for Yes, while the version and the package section are set
// whatever the answer is.
TEST_F(OtaUpdaterTest, ANewerVersionIsOfferedAndTheAnswerDecides) {
    for (const auto answer : {ui::MessageAnswer::Yes, ui::MessageAnswer::No}) {
        boxes_.Clear();
        // Queued ahead of time, because the question is put and answered within Prepare.
        boxes_.QueueAnswer(answer);
        OfferVersion("1.0.5");
        CLumo_UpdateClient_OTAApp app(test::FastOptions(site_));
        EXPECT_EQ(Prepare(app, " CurrentVersion=1.0.3"), answer == ui::MessageAnswer::Yes);
        EXPECT_EQ(app.CurrentVersion(), "1.0.3");
        EXPECT_EQ(app.PackageSection(), "1.0.3-1.0.5");
        ASSERT_EQ(boxes_.Count(), 1u);
        const auto asked = boxes_.Messages()[0];
        EXPECT_EQ(asked.text, test::EnglishText(TextKey::AskUpdateNow));
        EXPECT_EQ(asked.caption, QStringLiteral("Lumo_OTAUpdateClient"));
        EXPECT_EQ(asked.buttons, ui::MessageButtons::YesNo);
        EXPECT_EQ(asked.icon, ui::MessageIcon::Question);
        EXPECT_EQ(asked.ownerAtShow, nullptr);
    }
    // Two rounds with one request each; a package fetched early would add a line.
    EXPECT_EQ(site_.Requests(), (std::vector<std::string>{"GET /ota.ini", "GET /ota.ini"}))
        << "nothing but the manifest is fetched before the window";
}

TEST_F(OtaUpdaterTest, CommandLinesWithoutAVersionEndSilently) {
    OfferVersion("1.0.5");
    struct Case {
        const char* commandLine;
        bool asks;
        const char* version;
    };
    // The first 15 characters, the length of "CurrentVersion=", are skipped without being
    // compared. " Short" has too few to leave a version. In the quoted row the blanks stay within
    // one argument: after the skip " 1.0.3 " is left and trimmed to "1.0.3".
    const Case cases[] = {
        {"", false, ""},
        {" CurrentVersion=", false, ""},
        {" CurrentVersion=   ", false, ""},
        {" Short", false, ""},
        {" XXXXXXXXXXXXXXX1.0.3", true, "1.0.3"},        // any 15 characters go unread
        {" CurrentVersion=1.0.3 beta", true, "1.0.3"},   // a blank splits the argument
        {" \"CurrentVersion= 1.0.3 \"", true, "1.0.3"},  // trimmed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        boxes_.Clear();
        // With No as the answer Prepare returns false in every row, so the number of boxes tells
        // the asking rows from the silent ones.
        boxes_.QueueAnswer(ui::MessageAnswer::No);
        CLumo_UpdateClient_OTAApp app(test::FastOptions(site_));
        EXPECT_FALSE(Prepare(app, c.commandLine));
        EXPECT_EQ(boxes_.Count(), c.asks ? 1u : 0u);
        EXPECT_EQ(app.CurrentVersion(), c.version);
    }
}

// Every row ends without an update. They differ in whether a box appears, in its caption, and in
// what becomes of the manifest an earlier run left in the folder.
TEST_F(OtaUpdaterTest, WhatTheCheckSaysWhenThereIsNothingToDo) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        QString text;  // empty: silent
        QString caption;
    };
    const QString appTitle = QStringLiteral("Lumo_OTAUpdateClient");
    const QString appName = QStringLiteral("OTAUpdateClient");
    // An offered 0.9.9 counts as up to date like an equal version, so there is no way back to an
    // older one. "105" has no dot and ends the check without a word. The last row fills only the
    // first address, and the check stays silent instead of falling back on it.
    const std::vector<Case> cases = {
        {"same version", [&] { OfferVersion("1.0.3"); }, test::EnglishText(TextKey::UpToDate),
         appName},
        {"older version", [&] { OfferVersion("0.9.9"); }, test::EnglishText(TextKey::UpToDate),
         appName},
        {"version without dot", [&] { OfferVersion("105"); }, {}, {}},
        {"no server config", [&] { fs::remove(site_.App() / "UpdateServerConfig.ini"); },
         test::EnglishText(TextKey::NoServerConfig), appTitle},
        {"server unreachable", [&] { site_.WriteServerConfig("", "http://127.0.0.1:1/ota.ini"); },
         test::EnglishText(TextKey::ServerConnectFailed), appName},
        {"manifest missing on the server",
         [&] { site_.WriteServerConfig("", site_.Url("/none.ini")); },
         test::EnglishText(TextKey::ServerConnectFailed), appName},
        {"empty address", [&] { site_.WriteServerConfig(site_.Url("/flash.ini"), ""); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        boxes_.Clear();
        // A leftover that would be offered, 9.9.9 being newer than 1.0.3, if the check read it
        // after a failed download.
        test::WriteFile(site_.App() / "UpdateConfig_OTA.ini", "[UPDATE]\nVersion=9.9.9\n");
        // Written anew for each row, since one row removes the file and others change the address.
        // The row's own step comes after it and may replace it.
        site_.WriteServerConfig("", "");
        c.prepare();
        CLumo_UpdateClient_OTAApp app(test::FastOptions(site_));
        EXPECT_FALSE(Prepare(app, " CurrentVersion=1.0.3"));
        if (c.text.isEmpty()) {
            EXPECT_EQ(boxes_.Count(), 0u);
        } else {
            ASSERT_EQ(boxes_.Count(), 1u);
            EXPECT_EQ(boxes_.Messages()[0].text, c.text);
            EXPECT_EQ(boxes_.Messages()[0].caption, c.caption);
        }
        // Without a server configuration the check stops before it touches the old manifest. In
        // all other rows the old one is gone or replaced, even where nothing could be downloaded.
        const bool keptOld = std::string(c.label) == "no server config";
        EXPECT_EQ(
            fs::exists(site_.App() / "UpdateConfig_OTA.ini") &&
                test::ReadFile(site_.App() / "UpdateConfig_OTA.ini") == "[UPDATE]\nVersion=9.9.9\n",
            keptOld);
    }
}

// These tests leave out the start-up check: they put the manifest into the updater's folder
// themselves and hand the window the package section that the check would have found.
class OtaWindowTest : public OtaUpdaterTest {
  protected:
    // The manifest has to be in place before this call, because the window reads it while opening.
    std::unique_ptr<CLumo_UpdateClient_OTADlg> Open(const std::string& packageSection) {
        auto dialog =
            std::make_unique<CLumo_UpdateClient_OTADlg>(test::FastOptions(site_), packageSection);
        dialog->show();
        return dialog;
    }
    static QString Status(const QWidget& dialog) {
        return ui::Control<QLabel>(&dialog, updater_ui::kStatusLine)->text();
    }
    // One button serves for both cancelling and finishing. Being visible does not tell which it
    // is, so the tests compare its text too.
    static QPushButton* Button(const QWidget& dialog) {
        return ui::Control<QPushButton>(&dialog, updater_ui::kCancelButton);
    }
};

// The way through to success: download, unpack, start the script, show the finish button. The
// script writes its working folder into a marker file, which shows both that it ran and where.
TEST_F(OtaWindowTest, TheInstallStepStartsThePackagesScriptAndFinishes) {
    const std::string marker = (site_.App() / "script-ran").string();
    const std::string package =
        Zip({{"ota_update.sh", "pwd > '" + marker + "'\n", 0755}, {"update.bin", "bits"}});
    // The extra file comes after the package, so the last name announced is not that of the
    // package to be unpacked.
    test::WriteFile(site_.App() / "UpdateConfig_OTA.ini",
                    site_.OtaManifest("1.0.5", {"1.0.3-1.0.5", "package.zip", package},
                                      {{"ENFile1", "en.pak", "texts"}}));
    auto dialog = Open("1.0.3-1.0.5");
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Lumo_UpdateClient_OTA"));
    EXPECT_TRUE(Button(*dialog)->isVisible()) << "shown once the worker runs";
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            // Both conditions are needed: the button is visible earlier as the cancel button.
            return Button(*dialog)->text() == test::EnglishText(TextKey::FinishButton) &&
                   Button(*dialog)->isVisible();
        },
        20s))
        << Status(*dialog).toStdString();
    EXPECT_TRUE(dialog->Installed()) << "the script was started";
    EXPECT_EQ(dialog->CurrentFile(), "en.pak") << "the last file announced is not the package";
    EXPECT_FALSE(ui::FindControl(dialog.get(), updater_ui::kStatusLine)->isVisible());
    EXPECT_EQ(Button(*dialog)->geometry().center(), dialog->rect().center());
    EXPECT_EQ(test::ReadFile(site_.App() / "OTAUpdate/update.bin"), "bits");
    // The window finishes once the script is started, not when it ends, so its result is awaited
    // separately. The shell creates the file before pwd writes to it, hence the check for a size
    // above zero.
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
    EXPECT_EQ(test::ReadFile(marker), fs::current_path().string() + "\n")
        << "runs in the updater's folder";
}

// While the package is unpacked the window says so, stays alive and repaints.
TEST_F(OtaWindowTest, UnpackingShowsItsTextWhileTheWindowStaysAlive) {
    const std::string marker = (site_.App() / "script-ran").string();
    const std::string package = Zip({{"ota_update.sh", "echo ran > '" + marker + "'\n", 0755}});
    test::WriteFile(site_.App() / "UpdateConfig_OTA.ini",
                    site_.OtaManifest("1.0.5", {"1.0.3-1.0.5", "package.zip", package}));
    // Holds the unpacking until Open is called, so the state in between can be checked without
    // racing the worker.
    test::UnpackGate gate;
    updater_ui::UpdaterOptions options = test::FastOptions(site_);
    options.unpack = gate.Function();
    // Built here and not through the fixture's helper, because the gate must be in the options
    // before the window is made.
    auto dialog = std::make_unique<CLumo_UpdateClient_OTADlg>(options, "1.0.3-1.0.5");
    dialog->show();
    // Counts paints of the label with this text. Setting the text is not enough: it must be drawn
    // while the unpacking is held, which shows that the event loop still runs.
    test::PaintsWithText paints(ui::Control<QLabel>(dialog.get(), updater_ui::kStatusLine),
                                QString::fromUtf8(kOtaInstallingText));
    ASSERT_TRUE(test::WaitUntil([&] { return gate.Holding() && paints.Count() > 0; }, 20s))
        << "the unpacking text was never on screen while unpacking; status: "
        << Status(*dialog).toStdString();
    // Written out instead of using the constant above, so a change to the constant's text is
    // noticed.
    EXPECT_EQ(Status(*dialog), QStringLiteral("开始OTA升级,请不要拔掉电源适配器......"));
    // There is no button to cancel with during the unpacking, and the script must not start before
    // it is done.
    EXPECT_FALSE(Button(*dialog)->isVisible());
    EXPECT_FALSE(fs::exists(marker));
    gate.Open();
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            return Button(*dialog)->text() == test::EnglishText(TextKey::FinishButton) &&
                   Button(*dialog)->isVisible();
        },
        20s))
        << Status(*dialog).toStdString();
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
}

// Each failure must end with its own status text and a centred cancel button, with the progress
// bar hidden and nothing installed.
TEST_F(OtaWindowTest, InstallFailuresAsTheUserSeesThem) {
    const std::string good = Zip({{"ota_update.sh", "true\n", 0755}});
    struct Case {
        const char* label;
        std::string package;
        QString status;
    };
    // The script has to lie at the top of the package; one in a subfolder does not count. The
    // broken package lacks its last 10 bytes, which cuts into the record that closes a zip and
    // that a reader needs to find the entries.
    const std::vector<Case> cases = {
        {"script only in a subfolder", Zip({{"inner/ota_update.sh", "true\n", 0755}}),
         QStringLiteral("找不到升级批处理文件，升级失败")},
        {"broken package", good.substr(0, good.size() - 10), QStringLiteral("解压失败")},
    };
    // An earlier update left its script behind; it must not pass for this package's.
    const std::string oldScriptRan = (site_.App() / "old-script-ran").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The folder is cleared and the old script put back for each row, so that what one row
        // unpacked cannot affect the next.
        fs::remove_all(site_.App() / "OTAUpdate");
        test::WriteFile(site_.App() / "OTAUpdate" / "ota_update.sh",
                        "touch '" + oldScriptRan + "'\n");
        test::WriteFile(site_.App() / "UpdateConfig_OTA.ini",
                        site_.OtaManifest("1.0.5", {"1.0.3-1.0.5", "package.zip", c.package}));
        auto dialog = Open("1.0.3-1.0.5");
        // Download and unpacking go on while the window runs, so the failure text is waited for.
        ASSERT_TRUE(test::WaitUntil([&] { return Status(*dialog) == c.status; }, 20s))
            << Status(*dialog).toStdString();
        EXPECT_TRUE(Button(*dialog)->isVisible());
        // The text still offers cancelling; a finish button here would pass the failure off as an
        // update.
        EXPECT_EQ(Button(*dialog)->text(), test::EnglishText(TextKey::CancelButton));
        EXPECT_EQ(Button(*dialog)->geometry().center(), dialog->rect().center());
        EXPECT_FALSE(ui::FindControl(dialog.get(), updater_ui::kProgressBar)->isVisible());
        EXPECT_FALSE(dialog->Installed());
    }
    EXPECT_FALSE(fs::exists(oldScriptRan));
}

// Whatever an earlier package left in the OTA folder where this package puts an entry, the
// valid package is unpacked and its script runs.
TEST_F(OtaWindowTest, LeftoversInTheOtaFolderNeverFailAValidPackage) {
    const std::string marker = (site_.App() / "script-ran").string();
    // The folder entry and the file in it meet a leftover of the other kind, as does the script.
    const std::string package = Zip({{"ota_update.sh", "echo ran > '" + marker + "'\n", 0755},
                                     {"data/", "", 0755, test::ZipEntry::Type::Folder},
                                     {"data/part.bin", "part"}});
    // The path makes ota_update.sh a folder with a file in it, so it is neither a file to
    // overwrite nor an empty folder to remove.
    test::WriteFile(site_.App() / "OTAUpdate" / "ota_update.sh" / "left.txt",
                    "a folder where the script goes");
    test::WriteFile(site_.App() / "OTAUpdate" / "data", "a file where a folder goes");
    test::WriteFile(site_.App() / "UpdateConfig_OTA.ini",
                    site_.OtaManifest("1.0.5", {"1.0.3-1.0.5", "package.zip", package}));
    auto dialog = Open("1.0.3-1.0.5");
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            return Button(*dialog)->text() == test::EnglishText(TextKey::FinishButton) &&
                   Button(*dialog)->isVisible();
        },
        20s))
        << Status(*dialog).toStdString();
    // Can be read only if the leftover file "data" gave way to a folder.
    EXPECT_EQ(test::ReadFile(site_.App() / "OTAUpdate/data/part.bin"), "part");
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
    EXPECT_EQ(boxes_.Count(), 0u);
}

// No manifest is written, so the window cannot learn what to download. The message has already
// been shown when Open returns, which is why nothing is waited for.
TEST_F(OtaWindowTest, WithoutItsManifestTheWindowOffersNoButton) {
    auto dialog = Open("1.0.3-1.0.5");
    ASSERT_EQ(boxes_.Count(), 1u);
    EXPECT_EQ(boxes_.Messages()[0].text, test::EnglishText(TextKey::ManifestOpenFailed));
    EXPECT_FALSE(dialog->WorkerRunning());
    EXPECT_FALSE(Button(*dialog)->isVisible());
    // With the button hidden, Escape must still close the window.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(dialog->Installed());
}

}  // namespace
}  // namespace lumo
