// The flash step: unpack the image archive, start the flashing tool from it, and show what
// the tool writes while it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "flash_updater/flash_update_dlg.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/text_conversion.h"
#include "platform/tick_count.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "ui/run_hooks.h"
#include "ui/unattended.h"
#include "updater_engine/update_texts.h"
#include "updater_ui/update_templates.h"

namespace lumo {

namespace {

constexpr size_t kOutputReadSize = 1023;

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

// Whether `text[at]` ends a line as the edit sees it: a line feed, a carriage return (once for
// a "\r\n" pair) or a paragraph separator.
bool EndsLine(QStringView text, qsizetype at) {
    const QChar c = text[at];
    if (c == u'\n' || c == QChar::ParagraphSeparator) return true;
    return c == u'\r' && (at + 1 == text.size() || text[at + 1] != u'\n');
}

// How long the first line of `text` is (all of it when it has no line end).
qsizetype FirstLineLength(QStringView text) {
    qsizetype at = 0;
    while (at < text.size() && !EndsLine(text, at)) ++at;
    return at;
}

qsizetype CountLineEnds(QStringView text) {
    qsizetype ends = 0;
    for (qsizetype at = 0; at < text.size(); ++at) ends += EndsLine(text, at) ? 1 : 0;
    return ends;
}

// Where the newest `lines` lines of `text` start; 0 when it has no more than those.
qsizetype StartOfNewestLines(QStringView text, int lines) {
    int ends = 0;
    for (qsizetype at = text.size(); at > 0; --at) {
        if (EndsLine(text, at - 1) && ++ends == lines) return at;
    }
    return 0;
}

// Where the newest `characters` of text[from, to) start, never inside a surrogate pair.
qsizetype StartOfNewest(QStringView text, qsizetype from, qsizetype to, qsizetype characters) {
    if (to - from <= characters) return from;
    const qsizetype start = to - characters;
    return text[start].isLowSurrogate() ? start + 1 : start;
}

// `text` with each line longer than kToolOutputLongestLine cut to its newest characters.
QString CutLongLines(QString text) {
    QString cut;
    qsizetype copied = 0;  // text before this is in `cut`, once something was cut
    qsizetype start = 0;
    for (qsizetype at = 0; at <= text.size(); ++at) {
        if (at < text.size() && !EndsLine(text, at)) continue;
        if (at - start > kToolOutputLongestLine) {
            if (cut.isNull()) cut.reserve(text.size());
            cut.append(QStringView(text).mid(copied, start - copied));
            copied = StartOfNewest(text, start, at, kToolOutputLongestLine);
        }
        start = at + 1;
    }
    if (cut.isNull()) return text;
    cut.append(QStringView(text).mid(copied));
    return cut;
}

// The tool's output that has been read and not yet shown. What the window would cut away is
// cut here already, so a tool that writes faster than the window takes it costs no more than
// what the window keeps. Each cut waits until a quarter of its bound more has come, rather than
// taking a little at every read, so that a flood costs time in proportion to its length.
class PendingOutput {
  public:
    struct Batch {
        QString text;
        bool afresh = false;  // older output was cut away: the text follows nothing shown
    };

    bool Empty() const { return text_.isEmpty(); }

    void Add(const QString& piece) {
        const qsizetype from = text_.size();
        text_ += piece;
        for (qsizetype at = from; at < text_.size(); ++at) {
            if (!EndsLine(text_, at)) continue;
            ++lineEnds_;
            lineStart_ = at + 1;
        }
        // A line that goes on and on keeps its newest characters. Should it have begun before
        // this text, the window then drops what it shows of it, as the line it gets is full.
        if (text_.size() - lineStart_ > kToolOutputLongestLine + kToolOutputLongestLine / 4) {
            const qsizetype keep =
                StartOfNewest(text_, lineStart_, text_.size(), kToolOutputLongestLine);
            text_.remove(lineStart_, keep - lineStart_);
        }
        if (lineEnds_ >= 2 * kToolOutputKeptLines) {
            CutBefore(StartOfNewestLines(text_, kToolOutputKeptLines));
        }
        if (text_.size() > kToolOutputKeptCharacters + kToolOutputKeptCharacters / 4) {
            text_ = CutLongLines(std::move(text_));
            CutBefore(StartOfNewest(text_, 0, text_.size(), kToolOutputKeptCharacters));
        }
    }

    // Everything waiting, cut to what the window keeps.
    Batch Take() {
        text_ = CutLongLines(std::move(text_));
        CutBefore(std::max(StartOfNewestLines(text_, kToolOutputKeptLines),
                           StartOfNewest(text_, 0, text_.size(), kToolOutputKeptCharacters)));
        Batch batch{std::exchange(text_, QString()), cut_};
        cut_ = false;
        lineStart_ = 0;
        lineEnds_ = 0;
        return batch;
    }

  private:
    void CutBefore(qsizetype from) {
        if (from <= 0) return;
        text_.remove(0, from);
        cut_ = true;
        lineStart_ = std::max<qsizetype>(0, lineStart_ - from);
        lineEnds_ = CountLineEnds(text_);
    }

    QString text_;
    bool cut_ = false;
    qsizetype lineStart_ = 0;  // where the last line, still open, starts in text_
    qsizetype lineEnds_ = 0;   // line ends in text_
};

}  // namespace

// Reads the tool's output until the tool has ended and shows it in the window, which it
// reaches only while the window exists; it never keeps the program from ending. The window
// takes what was read at most every kToolOutputIntervalMs (by `tickMs`, null: the system's
// tick count), so a tool that writes fast costs a few window updates a second, not one per read.
class CLumo_UpdateClientDlg::OutputReader {
  public:
    static void Run(std::unique_ptr<platform::ChildProcess> tool,
                    QPointer<CLumo_UpdateClientDlg> dialog,
                    std::shared_ptr<std::atomic<bool>> running, std::function<uint64_t()> tickMs) {
        const bool utf8 = AnsiIsUtf8();
        const auto now = [&tickMs] { return tickMs ? tickMs() : platform::TickCountMs(); };
        PendingOutput pending;
        std::optional<uint64_t> shownAt;  // when output was last handed to the window
        const auto sinceShown = [&] {
            const uint64_t at = now();
            return shownAt && at >= *shownAt ? at - *shownAt : kToolOutputIntervalMs;
        };
        const auto show = [&] {
            if (pending.Empty()) return;
            shownAt = now();
            const PendingOutput::Batch batch = pending.Take();
            if (ui::Tracing()) ui::TraceUi(QStringLiteral("output: ") + batch.text);
            ui::RunOnGuiThread([&] {
                if (CLumo_UpdateClientDlg* window = dialog.data())
                    window->ShowToolOutput(batch.text, batch.afresh);
            });
        };
        std::string incomplete;  // the start of a character that the next read completes
        for (;;) {
            // With output waiting, a read waits no longer than until the window is due to take it.
            std::chrono::milliseconds wait(-1);
            if (!pending.Empty()) {
                wait = std::chrono::milliseconds(kToolOutputIntervalMs -
                                                 std::min(sinceShown(), kToolOutputIntervalMs));
            }
            std::string bytes = std::move(incomplete);
            incomplete.clear();
            const size_t before = bytes.size();
            const platform::ChildProcess::ReadStatus status =
                tool->Read(bytes, kOutputReadSize, wait);
            if (status != platform::ChildProcess::ReadStatus::Data &&
                status != platform::ChildProcess::ReadStatus::TimedOut) {
                break;
            }
            if (bytes.size() > before) {
                const size_t tail = utf8 ? IncompleteUtf8Tail(bytes) : 0;
                incomplete = bytes.substr(bytes.size() - tail);
                bytes.resize(bytes.size() - tail);
                pending.Add(QString::fromStdU16String(platform::AnsiToWide(bytes)));
            } else {
                incomplete = std::move(bytes);
            }
            if (sinceShown() >= kToolOutputIntervalMs) show();
        }
        // Everything read reaches the window before its end does.
        show();
        // The output has ended; the tool is reaped whenever it ends, without being waited for.
        tool->CloseOutput();
        tool->Detach();
        ui::RunOnGuiThread([&] {
            if (CLumo_UpdateClientDlg* window = dialog.data()) window->ShowToolEnded();
        });
        running->store(false);
    }
};

void CLumo_UpdateClientDlg::ShowToolOutput(const QString& piece, bool afresh) {
    SetStatusText(QString::fromUtf8(kFlashingText));
    auto* edit = qobject_cast<QPlainTextEdit*>(Control(updater_ui::kToolOutput));
    if (!edit->isVisible()) {
        edit->setVisible(true);
        ui::Hooks().UpdaterStateReached(*this, QStringLiteral("flashing"), false);
    }
    // Only the newest output is kept: a tool that writes for an hour, or one line without end,
    // must not fill the memory. The edit drops the oldest lines beyond its block bound itself;
    // a line too long keeps its newest characters, and the oldest characters beyond the
    // character bound go, before the piece comes in, so that the document never holds more
    // than it keeps (the reader has cut the piece itself). Appended rather than set whole, so a
    // long flash costs time in proportion to its output; one edit, so the view lays out once.
    QTextDocument* document = edit->document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    const auto removeBetween = [&](qsizetype from, qsizetype to) {
        if (to <= from) return;
        if (document->characterAt(static_cast<int>(to)).isLowSurrogate()) ++to;
        cursor.setPosition(static_cast<int>(from));
        cursor.setPosition(static_cast<int>(to), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    };
    // The document counts one more character than it holds (its final separator).
    if (afresh) {
        removeBetween(0, document->characterCount() - 1);
    } else {
        // The piece's first line goes on the last line shown.
        const QTextBlock last = document->lastBlock();
        const qsizetype lastHeld = last.length() - 1;
        const qsizetype lineExcess = lastHeld + FirstLineLength(piece) - kToolOutputLongestLine;
        removeBetween(last.position(), last.position() + std::min(lastHeld, lineExcess));
        const qsizetype held = document->characterCount() - 1;
        removeBetween(0, std::min(held, held + piece.size() - kToolOutputKeptCharacters));
    }
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(piece);
    cursor.endEditBlock();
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
    const std::string toolFolder =
        updater::FlashToolFolder(Environment().appDirectory, CurrentFile());
    std::error_code error;
    if (!fs::exists(toolFolder + "/" + updater::kFlashToolName, error)) {
        ui::ShowMessage(this, QString::fromUtf8(kToolMissingText), ui::DefaultCaption());
        return;
    }

    platform::SpawnRequest request = updater::FlashToolStart(toolFolder);
    request.input = platform::ChildInput::Inherit;
    // A flash must run to its end whatever happens to the window or to us: the tool writes
    // into a file we follow, which never refuses a write once nobody reads it.
    request.output = platform::ChildOutput::File;
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(request);
    if (!child) return;

    SetStatusText(QString::fromUtf8(kRecoveryModeText));
    readerRunning_->store(true);
    try {
        std::thread(&OutputReader::Run, std::move(child), QPointer<CLumo_UpdateClientDlg>(this),
                    readerRunning_, outputTickMs_)
            .detach();
    } catch (const std::system_error&) {
        readerRunning_->store(false);
    }
}

}  // namespace lumo
