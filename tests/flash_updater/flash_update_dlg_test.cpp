// The flash updater's window and flash step, driven offscreen against a loopback update
// server, with the fake tool as the flashing tool.
#include "flash_updater/flash_update_dlg.h"

#include <sys/stat.h>

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <sstream>

#include "tests/support/comma_locale.h"
#include "tests/support/stop_flag.h"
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
using updater::UpdateNotify;
using updater_ui::kCancelButton;
using updater_ui::kProgressBar;
using updater_ui::kStatusLine;
using updater_ui::kToolOutput;

class FlashWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::ResumeGuiCalls();
        updater::downloadStopRequested = 0;
        updater::InitUpdateTexts(updater::UpdaterProgram::Flash, 1033);
    }

    void WriteManifest(const std::string& text) {
        test::WriteFile(site_.App() / "UpdateConfig.ini", text);
    }

    std::unique_ptr<CLumo_UpdateClientDlg> Open() {
        auto dialog = std::make_unique<CLumo_UpdateClientDlg>(test::FastOptions(site_));
        dialog->show();
        return dialog;
    }
    // A window whose final step's unpacking waits at `gate`.
    std::unique_ptr<CLumo_UpdateClientDlg> OpenUnpackingAt(test::UnpackGate& gate) {
        updater_ui::UpdaterOptions options = test::FastOptions(site_);
        options.unpack = gate.Function();
        auto dialog = std::make_unique<CLumo_UpdateClientDlg>(options);
        dialog->show();
        return dialog;
    }

    static QString Status(const QWidget& dialog) {
        return ui::Control<QLabel>(&dialog, kStatusLine)->text();
    }
    static QPushButton* Button(const QWidget& dialog) {
        return ui::Control<QPushButton>(&dialog, kCancelButton);
    }
    static QPlainTextEdit* Output(const QWidget& dialog) {
        return ui::Control<QPlainTextEdit>(&dialog, kToolOutput);
    }
    static bool Finished(const QWidget& dialog) {
        return Button(dialog)->isVisible() &&
               Button(dialog)->text() == test::EnglishText(TextKey::FinishButton);
    }

    test::UpdateSite site_;
    test::MessageBoxRecorder boxes_;
};

TEST_F(FlashWindowTest, DownloadsPlacesUnpacksAndShowsTheToolWhileItRuns) {
    test::FakeToolEnvironment tool(site_.App());
    // Each burst comes when the test lets it.
    tool.Bursts("Nvflash started\nsending bootloader\n|[progress] 10%\n|[progress] 100%\ndone\n");
    fs::create_directories(site_.App() / "Backup");
    test::WriteFile(site_.App() / "tools" / "helper.cfg", "old helper");
    WriteManifest(site_.FlashManifest(
        {{"CommonFile1", "helper.cfg", "new helper", "<INSTDIR>", "tools\\"}},
        {{"ENFile1", "en.pak", "english texts", "<INSTDIR>", ""},
         {"ENFile2", "image.zip", test::FlashImageArchive("image"), "<INSTDIR>", ""}}));

    auto dialog = Open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("系统刷新"));
    ASSERT_TRUE(test::WaitUntil([&] { return Output(*dialog)->isVisible(); }, 20s))
        << Status(*dialog).toStdString();

    // The first burst is on screen while the tool still waits to write the next.
    EXPECT_EQ(Output(*dialog)->toPlainText(),
              QStringLiteral("Nvflash started\nsending bootloader\n"));
    EXPECT_EQ(Status(*dialog), QString::fromUtf8(kFlashingText));
    EXPECT_FALSE(Button(*dialog)->isVisible());
    EXPECT_FALSE(ui::Control<QProgressBar>(dialog.get(), kProgressBar)->isVisible());
    EXPECT_FALSE(dialog->Installed()) << "the tool is still at work";
    tool.Open("2");
    ASSERT_TRUE(test::WaitUntil([&] {
        return Output(*dialog)->toPlainText() ==
               QStringLiteral("Nvflash started\nsending bootloader\n[progress] 10%\n");
    })) << "a long burst then a shorter one, nothing repeated";
    tool.Open("3");
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(*dialog); }));
    EXPECT_TRUE(dialog->Installed());

    EXPECT_FALSE(Output(*dialog)->isVisible());
    EXPECT_FALSE(ui::Control<QLabel>(dialog.get(), kStatusLine)->isVisible());
    EXPECT_EQ(Button(*dialog)->geometry().center(), dialog->rect().center());

    const auto runs = test::ReadFakeRuns(tool.Log());
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<std::string> expected = {
        "",
        "--bct",
        "UDI_Hynix_2GB_H5TC4G63AFR_CFR_RDA_528MHZ792MHz_20160506.CFG",
        "--setbct",
        "--odmdata",
        "0x7309c008",
        "--configfile",
        "tn8_flash.cfg",
        "--dtbfile",
        "tegra124-tn8-p1761-1470-a00.dtb",
        "--create",
        "--bl",
        "bootloader.bin",
        "--wait",
        "-s",
        "0x1f",
        "--nct",
        "nct_tn8-p1761-12x8.txt",
        "--go"};
    EXPECT_EQ(runs[0].args, expected);
    EXPECT_EQ(runs[0].cwd, (site_.App() / "Update/image/img/file").string());

    EXPECT_EQ(test::ReadFile(site_.App() / "tools/helper.cfg"), "new helper");
    EXPECT_EQ(test::ReadFile(site_.App() / "Backup/helper.cfg"), "old helper");
    EXPECT_EQ(test::ReadFile(site_.App() / "en.pak"), "english texts");

    QTest::mouseClick(Button(*dialog), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_TRUE(dialog->Installed()) << "closed after the end";
    EXPECT_EQ(boxes_.Count(), 0u);
}

// While the image is unpacked the window says so, stays alive and repaints; the request to
// put the headset into recovery mode follows, and the tool's output after it.
TEST_F(FlashWindowTest, UnpackingShowsItsTextWhileTheWindowStaysAlive) {
    test::FakeToolEnvironment tool(site_.App());
    tool.Bursts("|Nvflash started\n");  // silent until the test lets it write
    tool.Linger();
    WriteManifest(
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    test::UnpackGate gate;
    auto dialog = OpenUnpackingAt(gate);
    test::PaintsWithText paints(ui::Control<QLabel>(dialog.get(), kStatusLine),
                                QStringLiteral("正在解压文件......"));

    ASSERT_TRUE(test::WaitUntil([&] { return gate.Holding() && paints.Count() > 0; }, 20s))
        << "the unpacking text was never on screen while unpacking; status: "
        << Status(*dialog).toStdString();
    EXPECT_EQ(Status(*dialog), QStringLiteral("正在解压文件......"));
    EXPECT_TRUE(ui::FindControl(dialog.get(), kStatusLine)->isVisible());
    EXPECT_FALSE(Button(*dialog)->isVisible());
    EXPECT_FALSE(ui::Control<QProgressBar>(dialog.get(), kProgressBar)->isVisible());
    EXPECT_FALSE(Output(*dialog)->isVisible());
    EXPECT_TRUE(test::ReadFakeRuns(tool.Log()).empty())
        << "the tool starts only once the image is unpacked";

    gate.Open();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Status(*dialog) == QString::fromUtf8(kRecoveryModeText); }, 20s))
        << Status(*dialog).toStdString();
    EXPECT_EQ(
        QString::fromUtf8(kRecoveryModeText),
        QStringLiteral("请打开主机Recovery模式(先关机,再按Update键+电源键,程序会自动运行)......"));
    EXPECT_FALSE(Output(*dialog)->isVisible()) << "nothing written yet";
    EXPECT_FALSE(Button(*dialog)->isVisible());
    ASSERT_TRUE(test::WaitUntil([&] { return test::ReadFakeRuns(tool.Log()).size() == 1; }));

    tool.Open("2");
    ASSERT_TRUE(test::WaitUntil([&] { return Output(*dialog)->isVisible(); }));
    EXPECT_EQ(Status(*dialog), QStringLiteral("正在升级,请不要拔掉电源......"));
    tool.Open("end");
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(*dialog); }));
    EXPECT_EQ(Output(*dialog)->toPlainText(), QStringLiteral("Nvflash started\n"));
}

TEST_F(FlashWindowTest, ClosingWhileUnpackingNeitherWaitsNorCrashesAndStartsNoTool) {
    test::FakeToolEnvironment tool(site_.App());
    ::setenv("LUMO_FAKE_BEHAVIOUR", "silent", 1);
    WriteManifest(
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    test::UnpackGate gate;
    auto dialog = OpenUnpackingAt(gate);
    ASSERT_TRUE(test::WaitUntil([&] { return gate.Holding(); }, 20s));

    const auto started = std::chrono::steady_clock::now();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_FALSE(dialog->isVisible());
    dialog.reset();  // the window is gone while the unpacking still runs

    gate.Open();
    ASSERT_TRUE(test::WaitUntil([&] { return gate.Returned() && ui::WaitingGuiCalls() == 0; }));
    EXPECT_TRUE(gate.StopAsked()) << "closing asks the unpacking to stop";
    QCoreApplication::processEvents();
    EXPECT_TRUE(test::ReadFakeRuns(tool.Log()).empty()) << "no tool starts after the window closed";
}

TEST_F(FlashWindowTest, AToolThatSaysNothingLeadsStraightToTheEnd) {
    test::FakeToolEnvironment tool(site_.App());
    ::setenv("LUMO_FAKE_BEHAVIOUR", "silent", 1);
    // An archive packed where files carry no execute bit still brings a tool that runs.
    WriteManifest(site_.FlashManifest(
        {{"CommonFile1", "image.zip", test::FlashImageArchive("image", 0644)}}));
    auto dialog = Open();
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(*dialog); }, 20s));
    EXPECT_TRUE(dialog->Installed());
    EXPECT_TRUE(Output(*dialog)->toPlainText().isEmpty());
    EXPECT_EQ(test::ReadFakeRuns(tool.Log()).size(), 1u);
}

// What the user sees when a step fails: the status line (or a box) and the button.
TEST_F(FlashWindowTest, FailuresAsTheUserSeesThem) {
    const std::string archive = test::FlashImageArchive("image");
    std::string noTool;
    std::string noToolFlat;
    {
        test::TempDir scratch;
        const std::string path = (scratch.Path() / "a.zip").string();
        ASSERT_TRUE(test::WriteZip(path, {{"image/img/file/readme.txt", "no tool here"}}));
        noTool = test::ReadFile(path);
        ASSERT_TRUE(test::WriteZip(path, {{"img/file/readme.txt", "no tool here either"}}));
        noToolFlat = test::ReadFile(path);
    }
    struct Case {
        const char* label;
        std::vector<SiteFile> files;
        std::function<void()> prepare;  // after the manifest is written
        QString status;                 // expected status line
        bool buttonCentred;             // the cancel button, centred, as the way out
        QString box;                    // expected message box text, if any
    };
    const fs::path app = site_.App();
    const std::vector<Case> cases = {
        {"missing file",
         {{"CommonFile1", "gone.bin", "x"}},
         [&] { site_.Unserve("/files/gone.bin"); },
         {},
         false,
         {}},
        {"wrong hash",
         {{"CommonFile1", "a.bin", "abc", "", "", "00000000000000000000000000000000"}},
         {},
         QString::fromUtf8(updater::FormatText(TextKey::VerifyFailed, "a.bin").c_str()),
         false,
         {}},
        {"destination not writable",
         {{"CommonFile1", "locked.cfg", "x", "<INSTDIR>", "locked\\"}},
         [&] {
             fs::create_directories(app / "locked");
             fs::permissions(app / "locked", fs::perms::owner_read | fs::perms::owner_exec);
         },
         QString::fromUtf8(updater::FormatText(TextKey::PlaceFailed, "locked.cfg").c_str()),
         false,
         {}},
        {"broken archive",
         {{"CommonFile1", "image.zip", archive.substr(0, archive.size() / 2)}},
         {},
         QStringLiteral("解压失败!"),
         true,
         {}},
        {"no tool in the archive",
         {{"CommonFile1", "image.zip", noTool}},
         {},
         QString::fromUtf8(kFlashStartText),
         false,
         QString::fromUtf8(kToolMissingText)},
        // No extension: the stem is empty, so the tool is looked for in Update/img/file.
        {"archive name without extension",
         {{"CommonFile1", "image", noToolFlat}},
         {},
         QString::fromUtf8(kFlashStartText),
         false,
         QString::fromUtf8(kToolMissingText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (::geteuid() == 0 && std::string(c.label) == "destination not writable")
            continue;  // root writes anyway
        boxes_.Clear();
        WriteManifest(site_.FlashManifest(c.files));
        if (c.prepare) c.prepare();
        auto dialog = Open();
        const QString expected =
            c.status.isEmpty()
                ? QString::fromUtf8(
                      updater::FormatText(TextKey::DownloadFailed, c.files[0].name).c_str())
                : c.status;
        ASSERT_TRUE(test::WaitUntil(
            [&] { return !dialog->WorkerRunning() && Status(*dialog) == expected; }, 20s))
            << Status(*dialog).toStdString();
        if (!c.box.isEmpty()) {
            ASSERT_TRUE(test::WaitUntil([&] { return boxes_.Count() == 1; }));
            EXPECT_EQ(boxes_.Messages()[0].text, c.box);
            EXPECT_EQ(boxes_.Messages()[0].ownerAtShow, dialog.get());
            EXPECT_EQ(boxes_.Messages()[0].caption, ui::DefaultCaption());
        } else {
            EXPECT_EQ(boxes_.Count(), 0u);
        }
        if (c.box.isEmpty()) {
            EXPECT_TRUE(Button(*dialog)->isVisible()) << "the way out";
            EXPECT_EQ(Button(*dialog)->text(), test::EnglishText(TextKey::CancelButton));
            EXPECT_EQ(Button(*dialog)->geometry().center() == dialog->rect().center(),
                      c.buttonCentred);
        } else {
            EXPECT_FALSE(Button(*dialog)->isVisible());
        }
        EXPECT_FALSE(dialog->Installed());
        dialog->reject();
        std::error_code ignored;
        fs::permissions(app / "locked", fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

// The one box the worker shows itself has no caption at all, not the program's name.
TEST_F(FlashWindowTest, ADownloadFolderThatCannotBeRemovedIsShownWithAnEmptyCaption) {
    WriteManifest(site_.FlashManifest({{"CommonFile1", "a.bin", "a"}}));
    std::ofstream(site_.App() / "Update") << "a file where the folder should be";
    auto dialog = Open();
    ASSERT_TRUE(test::WaitUntil([&] { return boxes_.Count() == 1; }));
    EXPECT_EQ(boxes_.Messages()[0].text, QStringLiteral("删除文件夹以及文件失败!"));
    EXPECT_EQ(boxes_.Messages()[0].caption, QString());
    EXPECT_EQ(boxes_.Messages()[0].ownerAtShow, dialog.get());
    ASSERT_TRUE(test::WaitUntil([&] { return !dialog->WorkerRunning(); }));
    EXPECT_FALSE(dialog->Installed());
    dialog->reject();
}

TEST_F(FlashWindowTest, ProgressTextRoundsWhileTheBarTruncates) {
    auto dialog = Open();  // no manifest: no worker interferes
    ASSERT_EQ(boxes_.Count(), 1u);
    const updater::UpdateTotals totals{2, 10000};
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::Totals), {&totals});
    const QString prefix = test::EnglishText(TextKey::DownloadProgress);
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 0.0% "));

    // Progress before any file is done counts from nothing done.
    const updater::TransferProgress progress{10000, 9999};
    EXPECT_EQ(
        dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::Progress), {nullptr, &progress}), 1);
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 100.0% "));
    EXPECT_EQ(ui::Control<QProgressBar>(dialog.get(), kProgressBar)->value(), 99);

    const updater::UpdateTotals done{1, 4556};
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::FileDownloaded), {&done});
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 45.6% "));
    EXPECT_EQ(ui::Control<QProgressBar>(dialog.get(), kProgressBar)->value(), 45);

    const std::string name = "image.zip";
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::CurrentFile), {nullptr, nullptr, &name});
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::CurrentFile), {});
    EXPECT_EQ(dialog->CurrentFile(), "image.zip") << "a null name keeps the last one";
    EXPECT_EQ(dialog->OnWorkerNotify(1009, {}), 1);
    EXPECT_EQ(dialog->OnWorkerNotify(1000, {}), 1);
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 45.6% "))
        << "unknown codes change nothing";

    // A file fetched again after its check failed counts twice: never more than all of it.
    const updater::UpdateTotals again{3, 14556};
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::FileDownloaded), {&again});
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 100.0% "));
    const updater::TransferProgress more{5000, 2500};
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::Progress), {nullptr, &more});
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 100.0% "));
    EXPECT_EQ(ui::Control<QProgressBar>(dialog.get(), kProgressBar)->value(), 100);
}

// The progress line is written with a decimal point whatever the locale's numbers look like.
TEST_F(FlashWindowTest, TheProgressTextIsTheSameInACommaDecimalLocale) {
    test::CommaDecimalLocale german;
    ASSERT_TRUE(german.Active()) << "the German locale could not be set up";
    auto dialog = Open();  // no manifest: the notifications are given by hand
    const updater::UpdateTotals totals{2, 10000};
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::Totals), {&totals});
    const QString prefix = test::EnglishText(TextKey::DownloadProgress);
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 0.0% "));
    const updater::UpdateTotals done{1, 4556};
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::FileDownloaded), {&done});
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 45.6% "));
    const updater::TransferProgress progress{10000, 5443};
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::Progress), {nullptr, &progress});
    EXPECT_EQ(Status(*dialog), prefix + QStringLiteral(" 100.0% "));
    EXPECT_EQ(ui::Control<QProgressBar>(dialog.get(), kProgressBar)->value(), 99);
}

// A long line of the tool's output stays one line, and the view scrolls sideways to it.
TEST_F(FlashWindowTest, LongToolLinesScrollSidewaysInsteadOfWrapping) {
    test::FakeToolEnvironment tool(site_.App());
    const std::string longLine = "sending file: system.img " + std::string(400, '#') + " 100%";
    tool.Bursts(longLine + "\n|done\n");
    WriteManifest(
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    auto dialog = Open();
    ASSERT_TRUE(test::WaitUntil([&] { return Output(*dialog)->isVisible(); }, 20s));
    QPlainTextEdit* output = Output(*dialog);
    EXPECT_EQ(output->lineWrapMode(), QPlainTextEdit::NoWrap);
    QApplication::processEvents();
    EXPECT_EQ(output->document()->documentLayout()->documentSize().height(), 1 + 1)
        << "one line and the empty one after it";
    QScrollBar* sideways = output->horizontalScrollBar();
    EXPECT_GT(sideways->maximum(), 0) << "the line is wider than the view";
    output->setFocus();
    QTest::keyClick(output, Qt::Key_Up);
    QTest::keyClick(output, Qt::Key_End);
    EXPECT_EQ(sideways->value(), sideways->maximum()) << "the end of the long line comes into view";
    tool.Open("2");
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(*dialog); }));
}

// The output edit keeps no undo history (it would hold every piece ever shown and every piece
// cut away) and no more lines than it shows.
TEST_F(FlashWindowTest, TheToolOutputKeepsNoUndoHistoryAndBoundedLines) {
    auto dialog = Open();  // no manifest: only the window is looked at
    QPlainTextEdit* output = Output(*dialog);
    EXPECT_FALSE(output->isUndoRedoEnabled());
    EXPECT_FALSE(output->document()->isUndoRedoEnabled());
    EXPECT_EQ(output->maximumBlockCount(), 10'000);
}

// What the window keeps of `written`: each line's newest characters, of those lines the newest,
// and of them the last characters.
std::string NewestKept(const std::string& written) {
    std::string lines;
    for (size_t start = 0;;) {
        const size_t end = std::min(written.find('\n', start), written.size());
        const size_t length = end - start;
        const size_t longest = static_cast<size_t>(kToolOutputLongestLine);
        lines +=
            written.substr(length > longest ? end - longest : start, std::min(length, longest));
        if (end == written.size()) break;
        lines += '\n';
        start = end + 1;
    }
    size_t from = 0;
    int breaks = 0;
    for (size_t at = lines.size(); at > 0; --at) {
        if (lines[at - 1] == '\n' && ++breaks == kToolOutputKeptLines) {
            from = at;
            break;
        }
    }
    from = std::max(from, lines.size() - std::min(lines.size(),
                                                  static_cast<size_t>(kToolOutputKeptCharacters)));
    return lines.substr(from);
}

// `unit` over and over, `bytes` of it, the last one cut, as the fake tool floods.
std::string Repeated(const std::string& unit, long long bytes) {
    std::string text;
    text.reserve(static_cast<size_t>(bytes));
    while (static_cast<long long>(text.size()) < bytes) text += unit;
    text.resize(static_cast<size_t>(bytes));
    return text;
}

// A tool that writes without end costs a bounded amount: the window keeps its newest 10,000
// lines, each with at most its newest 16 Ki characters, and of them at most 4 MiB, up to the
// very last character written, and nothing before them, at every moment of the flood.
TEST_F(FlashWindowTest, TheToolOutputKeepsOnlyItsNewestLinesAndCharacters) {
    const std::string progress = "- 1048576/805306368 bytes sent " + std::string(32, '.') + "\n";
    struct Case {
        const char* label;
        long long bytes;
        std::string unit;
        int lines;       // the edit's blocks at the end (0: whatever the others give)
        int characters;  // the characters it holds at the end
    };
    const std::vector<Case> cases = {
        // 64-byte progress lines, the last cut short: the line bound holds.
        {"progress lines", 30'000'001, progress, kToolOutputKeptLines, 9'999 * 64 + 1},
        // Lines of one letter: far more lines than the character bound would ever let go.
        {"short lines", 5'000'001, "y\n", kToolOutputKeptLines, 9'999 * 2 + 1},
        // Lines of 10,008 bytes: the character bound holds, the first line kept is cut.
        {"long lines", 10'000'001, "- " + std::string(10'000, '=') + " 100%\n", 0,
         kToolOutputKeptCharacters},
        // No line break at all: the line keeps its newest characters, after the first line.
        {"one line without end", 10'000'001, progress.substr(0, progress.size() - 1), 2,
         11 + kToolOutputLongestLine},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        // Gates of its own: an earlier case's opened gate must not let this flood start early.
        const fs::path gates = site_.App() / ("tool-" + std::to_string(i));
        fs::create_directories(gates);
        test::FakeToolEnvironment tool(gates);
        tool.Bursts("first line\n|");  // the flood waits for the second gate
        tool.Flood(c.bytes, c.unit);
        WriteManifest(
            site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
        auto dialog = Open();
        ASSERT_TRUE(test::WaitUntil([&] { return Output(*dialog)->isVisible(); }, 20s));
        EXPECT_EQ(Output(*dialog)->toPlainText(), QStringLiteral("first line\n"))
            << "shown as it came";

        // Every state the document passes through, once each change has settled.
        QTextDocument* document = Output(*dialog)->document();
        int mostCharacters = 0;
        int mostLines = 0;
        QObject::connect(document, &QTextDocument::contentsChanged, dialog.get(), [&] {
            mostCharacters = std::max(mostCharacters, document->characterCount() - 1);
            mostLines = std::max(mostLines, document->blockCount());
        });
        tool.Open("2");
        ASSERT_TRUE(test::WaitUntil([&] { return Finished(*dialog); }, 100s));

        const std::string kept = NewestKept("first line\n" + Repeated(c.unit, c.bytes));
        const QString shown = Output(*dialog)->toPlainText();
        EXPECT_EQ(shown.size(), static_cast<qsizetype>(kept.size()));
        EXPECT_TRUE(shown.toStdString() == kept) << "the newest output, to the last byte";
        EXPECT_EQ(shown.size(), c.characters);
        if (c.lines > 0) {
            EXPECT_EQ(document->blockCount(), c.lines);
        }
        EXPECT_LE(mostCharacters, kToolOutputKeptCharacters) << "never more than 4 MiB held";
        EXPECT_LE(mostLines, kToolOutputKeptLines) << "never more than 10,000 lines held";
        EXPECT_EQ(document->availableUndoSteps(), 0);
        dialog->reject();
    }
}

// The reader hands the window what it read at most every 100 ms by its clock, and all of it at
// the end, however many pieces it came in; what waits is cut to what the window would keep.
// The clock here stands still except where the test moves it.
TEST_F(FlashWindowTest, TheToolOutputReachesTheWindowInBatches) {
    test::FakeToolEnvironment tool(site_.App());
    tool.Bursts("first line\n|second line\n|");
    const std::string unit = "- " + std::string(10'000, '=') + " 100%\n";
    constexpr long long kFlood = 10'000'001;  // about 10,000 reads of long lines
    tool.Flood(kFlood, unit);
    const std::string trace = (site_.App() / "ui-trace.txt").string();
    ::setenv("LUMO_UI_TRACE", trace.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("LUMO_UI_TRACE"); }
    } unset;
    // The window's updates, as the trace records each hand-over.
    const auto handed = [&] {
        std::vector<std::string> outputs;
        std::istringstream lines(test::ReadFile(trace));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("output: ", 0) == 0) outputs.push_back(line.substr(8));
        }
        return outputs;
    };

    std::atomic<uint64_t> now{5'000};
    updater_ui::UpdaterOptions options = test::FastOptions(site_);
    options.outputTickMs = [&now] { return now.load(); };
    WriteManifest(
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    auto dialog = std::make_unique<CLumo_UpdateClientDlg>(options);
    dialog->show();
    ASSERT_TRUE(test::WaitUntil([&] { return Output(*dialog)->isVisible(); }, 20s));
    EXPECT_EQ(Output(*dialog)->toPlainText(), QStringLiteral("first line\n"))
        << "the first output comes at once";

    tool.Open("2");
    now += kToolOutputIntervalMs;
    ASSERT_TRUE(test::WaitUntil([&] {
        return Output(*dialog)->toPlainText().endsWith(QStringLiteral("second line\n"));
    })) << "once the clock has moved on, what was read is shown while the tool still runs";
    EXPECT_EQ(handed(), (std::vector<std::string>{"first line\\n", "second line\\n"}));

    tool.Open("3");  // the flood, while the clock stands still, then the end
    ASSERT_TRUE(test::WaitUntil([&] { return Finished(*dialog); }, 100s));
    const std::vector<std::string> outputs = handed();
    ASSERT_EQ(outputs.size(), 3u) << "the flood reaches the window once, at the end";
    const std::string kept = NewestKept(Repeated(unit, kFlood));
    ASSERT_EQ(kept.size(), static_cast<size_t>(kToolOutputKeptCharacters));
    std::string traced;  // as the trace writes it
    for (const char c : kept) traced += c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_TRUE(outputs[2] == traced)
        << "only the newest 4 MiB waited; " << outputs[2].size() << " characters were traced";
    EXPECT_TRUE(Output(*dialog)->toPlainText().toStdString() == kept);
    EXPECT_TRUE(dialog->Installed());
}

TEST_F(FlashWindowTest, AMissingArchiveEndsTheStepSilently) {
    auto dialog = Open();  // no manifest: the step is driven by hand
    boxes_.Clear();
    const std::string name = "gone.zip";
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::CurrentFile), {nullptr, nullptr, &name});
    const updater::UpdateTotals totals{1, 100};
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::Totals), {&totals});
    const QString lastProgress = Status(*dialog);
    updater::UpdateNotifyPayload finished;
    finished.finished = 1;
    dialog->OnWorkerNotify(static_cast<int>(UpdateNotify::Finished), finished);
    EXPECT_EQ(Status(*dialog), lastProgress);
    EXPECT_FALSE(Button(*dialog)->isVisible());
    EXPECT_FALSE(ui::Control<QProgressBar>(dialog.get(), kProgressBar)->isVisible());
    EXPECT_EQ(boxes_.Count(), 0u);
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible()) << "Escape is still the way out";
}

TEST_F(FlashWindowTest, NoManifestOrAFolderInItsPlaceIsReportedAndLeavesOnlyTheButton) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "missing");
        boxes_.Clear();
        if (folder) fs::create_directories(site_.App() / "UpdateConfig.ini");
        auto dialog = Open();
        ASSERT_EQ(boxes_.Count(), 1u);
        EXPECT_EQ(boxes_.Messages()[0].text, test::EnglishText(TextKey::ManifestOpenFailed));
        EXPECT_EQ(boxes_.Messages()[0].caption, ui::DefaultCaption());
        EXPECT_EQ(boxes_.Messages()[0].ownerAtShow, dialog.get());
        EXPECT_FALSE(dialog->WorkerRunning());
        EXPECT_TRUE(Status(*dialog).isEmpty());
        EXPECT_TRUE(Button(*dialog)->isVisible());
        EXPECT_EQ(Button(*dialog)->text(), test::EnglishText(TextKey::CancelButton));
    }
}

TEST_F(FlashWindowTest, EnterNeverClosesEscapeAndTheCloseBoxDo) {
    for (const char* way : {"escape", "close box"}) {
        SCOPED_TRACE(way);
        auto dialog = Open();
        Button(*dialog)->setFocus();
        QTest::keyClick(Button(*dialog), Qt::Key_Return);
        QTest::keyClick(Button(*dialog), Qt::Key_Enter);
        QTest::keyClick(dialog.get(), Qt::Key_Return);
        EXPECT_TRUE(dialog->isVisible());
        if (std::string(way) == "escape") {
            QTest::keyClick(dialog.get(), Qt::Key_Escape);
        } else {
            dialog->close();
        }
        EXPECT_FALSE(dialog->isVisible());
    }
}

TEST_F(FlashWindowTest, CancelDuringASlowDownloadClosesWithinAboutASecond) {
    test::StopFlag serverDone;
    std::atomic<bool> sending{false};
    site_.Handle("/slow/big.bin", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [&](size_t, httplib::DataSink& sink) {
                                                  sending = true;
                                                  // A trickle that never ends on its own: one byte
                                                  // every 50 ms until the test is done.
                                                  if (serverDone.WaitFor(50ms)) return false;
                                                  return sink.write("x", 1);
                                              });
    });
    WriteManifest("[COMMON]\nFileCount=1\n[CommonFile1]\nName=big.bin\nURL=" +
                  site_.Url("/slow/big.bin") + "\nSize=100000000\nHash=00\n");
    auto dialog = Open();
    ASSERT_TRUE(test::WaitUntil([&] { return sending.load(); })) << "the download is under way";
    const auto started = std::chrono::steady_clock::now();
    QTest::mouseClick(Button(*dialog), Qt::LeftButton);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_LT(took, 1500ms);
    // As the program does once its window has closed: nothing waits for the window any longer.
    ui::ShutdownGuiCalls();
    ASSERT_TRUE(dialog->WorkerEnded().valid());
    EXPECT_EQ(dialog->WorkerEnded().wait_for(5s), std::future_status::ready)
        << "the worker ends too";
    serverDone.Set();
}

// Only the tool's end shown in the open window is an installed update: a tool that ends after
// the window was closed was not seen through, so the program will say nothing was installed.
TEST_F(FlashWindowTest, AToolThatEndsAfterTheCloseIsNoInstall) {
    test::FakeToolEnvironment tool(site_.App());
    tool.Bursts("first line\n|second line\n");
    WriteManifest(
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    auto dialog = Open();
    ASSERT_TRUE(test::WaitUntil([&] { return Output(*dialog)->isVisible(); }, 20s));
    dialog->close();
    tool.Open("2");
    ASSERT_TRUE(test::WaitUntil([&] { return !dialog->OutputReaderRunning(); }));
    EXPECT_EQ(test::ReadFakeRuns(tool.Log()).size(), 1u);
    EXPECT_FALSE(dialog->Installed());
}

TEST_F(FlashWindowTest, ClosingDuringTheFlashNeitherStopsTheToolNorWaitsForIt) {
    test::FakeToolEnvironment tool(site_.App());
    tool.Bursts("first line\n|second line\n");
    tool.Linger();
    WriteManifest(
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    auto dialog = Open();
    ASSERT_TRUE(test::WaitUntil([&] { return Output(*dialog)->isVisible(); }, 20s));
    const auto started = std::chrono::steady_clock::now();
    dialog->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_TRUE(dialog->OutputReaderRunning());
    const std::shared_ptr<const std::atomic<bool>> reader = dialog->OutputReaderState();
    dialog.reset();  // the window is gone; the tool runs on

    tool.Open("2");
    tool.Open("end");
    ASSERT_TRUE(test::WaitUntil([&] {
        const auto runs = test::ReadFakeRuns(tool.Log());
        return runs.size() == 1 && runs[0].ended;
    })) << "the tool was not stopped and finished its work";
    // The reader ends with the tool's output; the test program must not end under it.
    EXPECT_TRUE(test::WaitUntil([&] { return !reader->load(); }));
}

}  // namespace
// A temporary folder that takes no file does not keep the flashing tool from starting: its
// output goes elsewhere.
TEST_F(FlashWindowTest, TheToolStartsWhateverTheTemporaryFolderIs) {
    test::FakeToolEnvironment tool(site_.App());
    tool.Bursts("hello from the tool\n");
    WriteManifest(
        site_.FlashManifest({{"CommonFile1", "image.zip", test::FlashImageArchive("image")}}));
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", "/nonexistent-temporary-folder", 1);
    auto dialog = Open();
    const bool shown =
        test::WaitUntil([&] { return Finished(*dialog) || Output(*dialog)->isVisible(); }, 20s);
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(shown) << "status: " << Status(*dialog).toStdString();
    EXPECT_EQ(test::ReadFakeRuns(tool.Log()).size(), 1u);
    dialog->reject();
}

// Assistive technology reads the updater's status line and button as they read now.
TEST_F(FlashWindowTest, ScreenReadersReadTheStatusAndButtonAsShown) {
    WriteManifest(site_.FlashManifest({{"CommonFile1", "gone.bin", "x"}}));
    site_.Unserve("/files/gone.bin");
    auto dialog = Open();
    const QString failed =
        QString::fromUtf8(updater::FormatText(TextKey::DownloadFailed, "gone.bin").c_str());
    ASSERT_TRUE(test::WaitUntil(
        [&] { return !dialog->WorkerRunning() && Status(*dialog) == failed; }, 20s));
    QAccessibleInterface* status =
        QAccessible::queryAccessibleInterface(ui::FindControl(dialog.get(), kStatusLine));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(QAccessible::Name), failed);
    Button(*dialog)->setText(QString::fromUtf8(updater::UpdateText(TextKey::FinishButton)));
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(Button(*dialog));
    EXPECT_EQ(button->text(QAccessible::Name),
              QString::fromUtf8(updater::UpdateText(TextKey::FinishButton)));
    dialog->reject();
}

// The start-up fetch of a manifest gives up at its deadline, leaving no manifest.
TEST_F(FlashWindowTest, AManifestFetchGivesUpAtItsDeadline) {
    const auto stop = site_.ServeDripping("/drip/UpdateConfig.ini");
    site_.WriteServerConfig(site_.Url("/drip/UpdateConfig.ini"));
    const auto started = std::chrono::steady_clock::now();
    const updater_ui::ManifestFetch fetch = updater_ui::FetchManifest(
        updater_ui::EnvironmentFor(test::FastOptions(site_)), "UpdateConfig.ini",
        [](const updater::UpdateServerConfig& config) { return config.FlashManifestUrl(); }, {},
        300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    stop->Set();
    EXPECT_EQ(fetch, updater_ui::ManifestFetch::Failed);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(std::filesystem::exists(site_.App() / "UpdateConfig.ini"));
    EXPECT_EQ(updater::downloadStopRequested.load(), 0) << "later downloads are not stopped";
}

}  // namespace lumo
