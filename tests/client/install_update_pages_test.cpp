/*
 * Clicks through the install page and the system update page while a fake tool stands in for adb
 * and the updaters. Each test prepares the program folder, the host or the fake tool's environment
 * variables, sends a click, and then compares three traces: the argument lists the fake tool
 * recorded, the message boxes shown, and which controls are enabled. Both fixtures share one
 * helper that owns the folder, the host, the box recorder and the page, and the host must be
 * filled in before the page is built from it.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "client/pages/apk_instal_page.h"
#include "client/pages/page_templates.h"
#include "client/pages/sys_update_setting_page.h"
#include "tests/client/page_test_support.h"
#include "tests/support/fake_tool.h"
#include "ui/browse_edit.h"
#include "ui/dialog_template.h"

namespace lumo {
namespace {

// A page in a program folder whose adb and updaters are the fake tool.
template <typename Page>
class ProgramFolderPage {
  public:
    // The host is complete before the page exists. The update page sets its OTA button from
    // host.connected while it is being built, and a button left disabled would not react to the
    // tests' mouse clicks.
    ProgramFolderPage() : folder("Lumo Companion") {
        host.appDirectory = folder.AppDirectory();
        host.adb = AdbBridge(folder.AppDirectory());
        host.connected = true;
        page = std::make_unique<Page>(host, nullptr);
    }
    bool Enabled(int id) { return ui::FindControl(page.get(), id)->isEnabled(); }
    // cursor() also answers for a widget that has no cursor of its own, so WA_SetCursor is checked
    // first to be sure that the page itself set the shape.
    bool WaitCursor() {
        return page->testAttribute(Qt::WA_SetCursor) && page->cursor().shape() == Qt::WaitCursor;
    }

    test::FakeAdbFolder folder;
    test::FakePageHost host;
    test::MessageBoxRecorder boxes;
    // Declared last so that it is destroyed first, while the host it was built with, the recorder
    // and the folder still exist.
    std::unique_ptr<Page> page;
};

class InstallPageTest : public ::testing::Test {
  protected:
    // The install goes on after the click, so this waits until no worker is left before the caller
    // looks at boxes and runs. The ASSERT leaves only this helper: on a timeout the failure is
    // recorded, but the calling test goes on.
    void Install(const QString& path) {
        ui::Control<ui::BrowseEdit>(f_.page.get(), ids::kPackagePath)->SetText(path);
        QTest::mouseClick(ui::Control<QPushButton>(f_.page.get(), ids::kInstall), Qt::LeftButton);
        ASSERT_TRUE(test::WaitUntil([&] { return f_.page->RunningWorkers() == 0; }));
    }
    ProgramFolderPage<CApkInstalPage> f_;
};

TEST_F(InstallPageTest, AnEmptyPathAsksForAFileAndStartsNothing) {
    Install("");
    ASSERT_EQ(f_.boxes.Count(), 1u);
    EXPECT_EQ(f_.boxes.Messages()[0].text, "请先选择要安装的Apk文件");
    EXPECT_EQ(f_.boxes.Messages()[0].caption, "LumoClient");
    EXPECT_EQ(f_.boxes.Messages()[0].ownerAtShow, f_.page.get());
    // Checks all runs, not just "install", so that any other adb command started for an empty path
    // would fail here too.
    EXPECT_TRUE(f_.folder.Runs().empty());
    EXPECT_TRUE(f_.Enabled(ids::kPackagePath));
    EXPECT_TRUE(f_.Enabled(ids::kInstall));
}

TEST_F(InstallPageTest, TheOutputDecidesAndThePathIsOneArgument) {
    struct Case {
        const char* path;
        std::string output;
        const char* message;
    };
    // Pushes "Success" to offset 3001 of the output, after 3000 dots and a line break, so a page
    // that judged only the beginning would miss it.
    const std::string noise(3000, '.');
    // The word must match in case: "Success" after other lines counts as installed, "success" does
    // not. The spaces and quotes in the first two paths would split or change the argument if the
    // command passed through a shell.
    const Case cases[] = {
        {"/home/me/My Games/game one.apk", noise + "\nSuccess\n", "安装成功"},
        {"/tmp/say \"hi\".apk", "Performing Streamed Install\nSuccess\n", "安装成功"},
        {"/tmp/broken.apk",
         "Performing Streamed Install\nadb: failed to install /tmp/broken.apk: Failure "
         "[INSTALL_PARSE_FAILED_NOT_APK]\n",
         "安装失败"},
        {"/tmp/lower.apk", "Performing Streamed Install\nsuccess\n", "安装失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        f_.boxes.Clear();
        ::setenv("LUMO_FAKE_OUTPUT", c.output.c_str(), 1);
        // The folder keeps the runs of earlier cases, so the count is taken before each install:
        // the first case goes from 0 to 1, the fourth from 3 to 4.
        const size_t before = f_.folder.RunsOf("install").size();
        Install(QString::fromUtf8(c.path));
        const auto runs = f_.folder.RunsOf("install");
        ASSERT_EQ(runs.size(), before + 1);
        // A plain copy of the path: the quotes and spaces must reach adb unchanged, all within the
        // argument after "install".
        std::string escapedPath = c.path;
        EXPECT_EQ(runs.back().args, (std::vector<std::string>{"adb", "install", escapedPath}));
        ASSERT_EQ(f_.boxes.Count(), 1u);
        EXPECT_EQ(f_.boxes.Messages()[0].text, c.message);
        EXPECT_EQ(f_.boxes.Messages()[0].caption, "LumoClient");
        EXPECT_TRUE(f_.Enabled(ids::kPackagePath));
        EXPECT_TRUE(f_.Enabled(ids::kInstall));
        EXPECT_FALSE(f_.WaitCursor());
    }
}

// Unlike an install that adb reports as failed, which enables the controls again, a missing adb
// leaves them disabled until the next connection change.
TEST_F(InstallPageTest, AMissingAdbIsShownAndLeavesTheControlsDisabled) {
    f_.folder.RemoveAdb();
    Install("/tmp/game.apk");
    ASSERT_EQ(f_.boxes.Count(), 1u);
    EXPECT_EQ(f_.boxes.Messages()[0].text, "打开adb失败");
    EXPECT_EQ(f_.boxes.Messages()[0].caption, "Pellan");
    EXPECT_FALSE(f_.Enabled(ids::kPackagePath));
    EXPECT_FALSE(f_.Enabled(ids::kInstall));
    EXPECT_FALSE(f_.WaitCursor()) << "the install has ended";
    f_.page->OnConnectionChanged(true);
    EXPECT_TRUE(f_.Enabled(ids::kInstall));
}

TEST_F(InstallPageTest, AnAdbThatCannotStartEndsTheInstallSilently) {
    // There, but not a program: the process does not start.
    f_.folder.RemoveAdb();
    // create_directories does nothing if the folder is still there, so this works whether or not
    // RemoveAdb took the folder away. It has to come first, because ofstream does not create
    // missing folders.
    std::filesystem::create_directories(f_.folder.Path() / "adb");
    std::ofstream(f_.folder.Path() / "adb" / "adb") << "not a program";
    Install("/tmp/game.apk");
    EXPECT_EQ(f_.boxes.Count(), 0u);
    EXPECT_FALSE(f_.Enabled(ids::kPackagePath));
    EXPECT_FALSE(f_.Enabled(ids::kInstall));
    EXPECT_FALSE(f_.WaitCursor()) << "the install has ended";
}

class UpdatePageTest : public ::testing::Test {
  protected:
    // Needs no wait for workers: the update page handles the click to its end before mouseClick
    // returns.
    void Click(int id) {
        QTest::mouseClick(ui::Control<QPushButton>(f_.page.get(), id), Qt::LeftButton);
    }
    ProgramFolderPage<CSysUpdateSettingPage> f_;
};

TEST_F(UpdatePageTest, TheFlashUpdaterStartsOnlyWhenConfirmed) {
    f_.folder.AddFakeProgram("Lumo_UpdateClient");
    // The answer is queued before the click because the box is shown and answered while the click
    // is being handled.
    f_.boxes.QueueAnswer(ui::MessageAnswer::Cancel);
    Click(ids::kFlashUpdate);
    ASSERT_EQ(f_.boxes.Count(), 1u);
    EXPECT_EQ(f_.boxes.Messages()[0].text, "系统刷新会清除所有数据,您确认刷新系统?");
    EXPECT_EQ(f_.boxes.Messages()[0].caption, "注意");
    EXPECT_EQ(f_.boxes.Messages()[0].buttons, ui::MessageButtons::OkCancel);
    EXPECT_TRUE(f_.folder.Runs().empty());

    f_.boxes.QueueAnswer(ui::MessageAnswer::Ok);
    Click(ids::kFlashUpdate);
    // The click returns once the updater has ended.
    const auto runs = f_.folder.Runs();
    // Exactly one run after two clicks also shows that the cancelled one started nothing later.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].ended);
    EXPECT_EQ(runs[0].args,
              (std::vector<std::string>{f_.folder.AppDirectory() + "Lumo_UpdateClient"}));
}

// The list includes argument zero, which is empty here, so the version is the second entry. The
// flash updater, in contrast, gets its own full path as argument zero.
TEST_F(UpdatePageTest, TheOtaUpdaterGetsTheVersionAsItsSecondArgument) {
    f_.folder.AddFakeProgram("Lumo_OTAUpdateClient");
    f_.host.systemVersion = "1.0.5";
    Click(ids::kOtaUpdate);
    const auto runs = f_.folder.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].ended);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"", "CurrentVersion=1.0.5"}));
    EXPECT_EQ(f_.boxes.Count(), 0u);
}

// The two failures differ in what the host hears. With no file there is only a box; with a file
// that cannot start, the host is told of the start and then of an end without an install.
TEST_F(UpdatePageTest, AMissingOrBrokenUpdaterIsShown) {
    f_.host.systemVersion = "1.0.5";
    Click(ids::kOtaUpdate);
    ASSERT_EQ(f_.boxes.Count(), 1u);
    EXPECT_EQ(f_.boxes.Messages()[0].text, "找不到升级程序，升级失败！");
    EXPECT_EQ(f_.boxes.Messages()[0].caption, "lumo_client_tests");
    EXPECT_TRUE(f_.host.updaterCalls.empty()) << "no updater, no update";

    // There, but not a program that can start.
    test::WriteFile(f_.folder.Path() / "Lumo_OTAUpdateClient", "not a program");
    Click(ids::kOtaUpdate);
    // The boxes are not cleared between the clicks, so the second failure is the message at index
    // 1.
    ASSERT_EQ(f_.boxes.Count(), 2u);
    EXPECT_EQ(f_.boxes.Messages()[1].text, "Flash process could not be started...");
    EXPECT_EQ(f_.boxes.Messages()[1].caption, "lumo_client_tests");
    EXPECT_EQ(f_.host.updaterCalls,
              (std::vector<std::string>{"starting 1.0.5", "finished not installed"}));
}

TEST_F(UpdatePageTest, TheHostIsToldOfTheStartBeforeTheUpdaterRuns) {
    f_.folder.AddFakeProgram("Lumo_UpdateClient");
    f_.folder.AddFakeProgram("Lumo_OTAUpdateClient");
    f_.host.systemVersion = "1.0.5";
    // The updater starts with the environment as it is after the host was told: it fails only
    // if the host heard of it first.
    f_.host.whenUpdaterStarting = [] { ::setenv("LUMO_FAKE_EXIT", "3", 1); };
    // Only the OTA update passes the version on. The flash update reports "starting " with nothing
    // after it, although systemVersion is set.
    const struct {
        int button;
        const char* starting;
    } cases[] = {{ids::kOtaUpdate, "starting 1.0.5"}, {ids::kFlashUpdate, "starting "}};
    // The exit code goes back to 0 in each round because the hook left it at 3. Otherwise the
    // second updater would fail whether or not the host was told first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starting);
        ::setenv("LUMO_FAKE_EXIT", "0", 1);
        f_.host.updaterCalls.clear();
        Click(c.button);
        EXPECT_EQ(f_.host.updaterCalls,
                  (std::vector<std::string>{c.starting, "finished not installed"}));
    }
}

}  // namespace
}  // namespace lumo
