// The flash step: unpack the image archive, start the flashing tool from it, and show what
// the tool writes while it runs.
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <thread>

#include "flash_updater/flash_update_dlg.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/text_conversion.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "ui/unattended.h"
#include "updater_engine/update_texts.h"
#include "updater_ui/update_templates.h"

namespace lumo {

namespace {

constexpr size_t kOutputReadSize = 1023;
// The tool's output kept in the window: its last 4 MiB (of characters, one per byte of the
// tool's plain ASCII progress lines).
constexpr int kToolOutputKeptCharacters = 4 << 20;

// How many bytes at the end of `bytes` start a UTF-8 sequence that the next read completes;
// they wait for it rather than become two replacement marks.
size_t IncompleteUtf8Tail(const std::string& bytes) {
    const size_t size = bytes.size();
    for (size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

bool AnsiIsUtf8() {
    const std::string& codeset = platform::AnsiCodeset();
    return codeset == "UTF-8" || codeset == "utf-8" || codeset == "UTF8" || codeset == "utf8";
}

}  // namespace

// Reads the tool's output until the tool has ended and shows it in the window, which it
// reaches only while the window exists; it never keeps the program from ending.
class CLumo_UpdateClientDlg::OutputReader {
public:
    static void Run(std::unique_ptr<platform::ChildProcess> tool, QPointer<CLumo_UpdateClientDlg> dialog,
                    std::shared_ptr<std::atomic<bool>> running) {
        const bool utf8 = AnsiIsUtf8();
        QString output;
        std::string pending;
        for (;;) {
            std::string bytes = std::move(pending);
            pending.clear();
            const size_t before = bytes.size();
            if (tool->Read(bytes, kOutputReadSize) != platform::ChildProcess::ReadStatus::Data) break;
            if (bytes.size() == before) continue;
            const size_t tail = utf8 ? IncompleteUtf8Tail(bytes) : 0;
            pending = bytes.substr(bytes.size() - tail);
            bytes.resize(bytes.size() - tail);
            const QString piece = QString::fromStdU16String(platform::AnsiToWide(bytes));
            ui::TraceUi(QStringLiteral("output: ") + piece);
            ui::RunOnGuiThread([&] {
                if (CLumo_UpdateClientDlg* window = dialog.data()) window->ShowToolOutput(piece);
            });
        }
        // The output has ended; the tool is reaped whenever it ends, without being waited for.
        tool->CloseOutput();
        tool->Detach();
        ui::RunOnGuiThread([&] {
            if (CLumo_UpdateClientDlg* window = dialog.data()) window->ShowToolEnded();
        });
        running->store(false);
    }
};

void CLumo_UpdateClientDlg::ShowToolOutput(const QString& piece) {
    SetStatusText(QString::fromUtf8(kFlashingText));
    auto* edit = qobject_cast<QPlainTextEdit*>(Control(updater_ui::kToolOutput));
    if (!edit->isVisible()) {
        edit->setVisible(true);
        DemoPicture(QStringLiteral("flashing"), 1500, false);
    }
    // Appended rather than set whole, so a long flash costs time in proportion to its output.
    QTextCursor end(edit->document());
    end.movePosition(QTextCursor::End);
    end.insertText(piece);
    // Only the newest output is kept: a tool that writes for an hour must not fill the
    // memory. The document counts one more character than it holds (its final separator).
    const int excess = edit->document()->characterCount() - 1 - kToolOutputKeptCharacters;
    if (excess > 0) {
        QTextCursor start(edit->document());
        start.setPosition(excess, QTextCursor::KeepAnchor);
        start.removeSelectedText();
    }
    edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
}

void CLumo_UpdateClientDlg::ShowToolEnded() {
    // The tool's own exit code is not looked at, here as on the screen: its output is the
    // report, and an ended tool is the flash step's successful end.
    RecordInstalled();
    ShowStatus(false);
    Control(updater_ui::kToolOutput)->setVisible(false);
    ShowCentredButton(updater_ui::UpdateUiText(updater::TextKey::FinishButton));
}

void CLumo_UpdateClientDlg::RunFlashStep() {
    namespace fs = std::filesystem;
    ShowProgressBar(false);
    HideButton();

    const std::string updateFolder = Environment().appDirectory + updater::kDownloadFolder + "/";
    const std::string archive = updateFolder + CurrentFile();
    std::error_code error;
    if (!fs::exists(fs::symlink_status(archive, error))) return;

    SetStatusText(QString::fromUtf8(kUnpackingText));
    UnpackThen(archive, Environment().appDirectory + updater::kDownloadFolder,
               [this](int extracted) { StartFlashTool(extracted); });
}

void CLumo_UpdateClientDlg::StartFlashTool(int extracted) {
    namespace fs = std::filesystem;
    if (extracted == 0) {
        SetStatusText(QString::fromUtf8(kUnpackFailedText));
        Control(updater_ui::kToolOutput)->setVisible(false);
        ShowCentredButton(updater_ui::UpdateUiText(updater::TextKey::CancelButton));
        return;
    }

    SetStatusText(QString::fromUtf8(kFlashStartText));
    const std::string updateFolder = Environment().appDirectory + updater::kDownloadFolder + "/";
    std::error_code error;
    const size_t dot = CurrentFile().rfind('.');
    const std::string stem = dot == std::string::npos ? std::string() : CurrentFile().substr(0, dot);
    const std::string toolFolder = updateFolder + stem + "/img/file";
    const std::string tool = toolFolder + "/nvFlash";
    if (!fs::exists(tool, error)) {
        ui::ShowMessage(this, QString::fromUtf8(kToolMissingText), ui::DefaultCaption());
        return;
    }

    // An archive made where files carry no permission bits brings the tool without them.
    if (::access(tool.c_str(), X_OK) != 0) {
        struct stat info {};
        if (::stat(tool.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::chmod(tool.c_str(), info.st_mode | S_IXUSR);
    }
    platform::SpawnRequest request;
    request.program = tool;
    request.argv = platform::SplitCommandLine(kFlashCommandLine);
    request.workingDirectory = toolFolder;
    request.input = platform::ChildInput::Inherit;
    // A flash must run to its end whatever happens to the window or to us: the tool writes
    // into a file we follow, which never refuses a write once nobody reads it.
    request.output = platform::ChildOutput::File;
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(request);
    if (!child) return;

    SetStatusText(QString::fromUtf8(kRecoveryModeText));
    readerRunning_->store(true);
    try {
        std::thread(&OutputReader::Run, std::move(child), QPointer<CLumo_UpdateClientDlg>(this), readerRunning_)
            .detach();
    } catch (const std::system_error&) {
        readerRunning_->store(false);
    }
}

}  // namespace lumo
