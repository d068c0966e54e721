#include "updater_ui/update_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ui/app_icon.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "ui/run_hooks.h"
#include "ui/unattended.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/update_texts.h"
#include "updater_engine/zip_extract.h"
#include "updater_ui/update_templates.h"
#include "updater_ui/updater_startup.h"

namespace lumo::updater_ui {

using updater::TextKey;
using updater::UpdateNotify;

namespace {

QString Formatted(TextKey key, const std::string& name) {
    return QString::fromUtf8(updater::FormatText(key, name).c_str());
}

// A share of a whole; an empty whole (nothing announced) counts as nothing done.
float Fraction(uint32_t part, uint32_t whole) {
    return whole == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(whole);
}

}  // namespace

// What the worker holds of its window. It outlives the window (the worker keeps it), so a
// worker still running after the window has closed finds the window gone and carries on
// without it.
class UpdateDialog::WorkerLink : public updater::UpdateNotifyWindow {
  public:
    explicit WorkerLink(UpdateDialog* dialog) : dialog_(dialog) {}

    void OnUpdateNotify(UpdateNotify code, const updater::UpdateNotifyPayload& payload) override {
        ui::RunOnGuiThread([&] {
            if (UpdateDialog* dialog = dialog_.data())
                dialog->OnWorkerNotify(static_cast<int>(code), payload);
        });
    }

    void ShowUpdateMessage(const std::string& text, const std::string& caption) override {
        ui::RunOnGuiThread([&] {
            UpdateDialog* dialog = dialog_.data();
            if (dialog == nullptr) return;
            // The worker's caption as it is: its one box has none.
            ui::ShowMessage(dialog, QString::fromUtf8(text.c_str()),
                            QString::fromUtf8(caption.c_str()));
        });
    }

  private:
    QPointer<UpdateDialog> dialog_;  // read on the GUI thread only
};

UpdateDialog::UpdateDialog(UpdateDialogSetup setup, QWidget* parent)
    : QDialog(parent), setup_(std::move(setup)) {
    ui::BuildDialog(this, *setup_.layout);
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (setup_.maximiseBox) flags |= Qt::WindowMaximizeButtonHint;
    setWindowFlags(flags);
    // The template's size is the window's; a window with a maximise box may only grow.
    if (setup_.maximiseBox) {
        setMinimumSize(size());
    } else {
        setFixedSize(size());
    }
    setWindowTitle(setup_.templateCaption);
    status_ = qobject_cast<QLabel*>(Control(kStatusLine));
    progress_ = qobject_cast<QProgressBar*>(Control(kProgressBar));
    cancel_ = qobject_cast<QPushButton*>(Control(kCancelButton));
    progress_->setTextVisible(false);
    connect(cancel_, &QPushButton::clicked, this, &UpdateDialog::OnCancelUpdate);
    // The OK button does nothing, so that nothing but the cancel button ends the window.
    OnInitDialog();
}

UpdateDialog::~UpdateDialog() {
    unpackStop_->store(true);
}

QWidget* UpdateDialog::Control(int id) const {
    return ui::FindControl(this, id);
}

bool UpdateDialog::OnInitDialog() {
    setWindowIcon(ui::ApplicationIcon());
    if (!setup_.title.isEmpty()) setWindowTitle(setup_.title);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    cancel_->setText(UpdateUiText(TextKey::CancelButton));

    const std::string path = setup_.environment.appDirectory + setup_.manifestName;
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
        manifestPath_ = path;
        StartWorker();
        if (setup_.showCancelWhenStarted && worker_ != nullptr) cancel_->setVisible(true);
        return true;
    }
    ui::ShowMessage(this, UpdateUiText(TextKey::ManifestOpenFailed), ui::DefaultCaption());
    return false;
}

void UpdateDialog::StartWorker() {
    auto* worker = new updater::CUpdateThread(setup_.kind, setup_.environment);
    worker->manifestPath = manifestPath_;
    worker->packageSection = setup_.packageSection;
    link_ = std::make_shared<WorkerLink>(this);
    worker->notifyWindow = link_.get();
    worker->notifyWindowKeeper = link_;
    worker_ = worker;
    workerEnded_ = worker->CreateThread();
    if (!workerEnded_.valid()) {
        delete worker;
        worker_ = nullptr;
    }
}

int UpdateDialog::OnWorkerNotify(int code, const updater::UpdateNotifyPayload& payload) {
    switch (static_cast<UpdateNotify>(code)) {
        case UpdateNotify::Totals:
            if (payload.totals == nullptr) break;
            fileCount_ = payload.totals->files;
            totalBytes_ = payload.totals->bytes;
            currentFileFraction_ = 0;
            overallFraction_ = 0;
            ShowProgress(0);
            break;
        case UpdateNotify::FileDownloaded:
            if (payload.totals == nullptr) break;
            filesDone_ = payload.totals->files;
            bytesDone_ = payload.totals->bytes;
            currentFileFraction_ = 0;
            overallFraction_ = Fraction(bytesDone_, totalBytes_);
            ShowProgress(overallFraction_);
            break;
        case UpdateNotify::Progress:
            if (payload.progress == nullptr) break;
            currentFileFraction_ =
                Fraction(payload.progress->received, payload.progress->contentLength);
            overallFraction_ = totalBytes_ == 0 ? 0.0f
                                                : (static_cast<float>(bytesDone_) +
                                                   static_cast<float>(payload.progress->received)) /
                                                      static_cast<float>(totalBytes_);
            ShowProgress(overallFraction_);
            break;
        case UpdateNotify::CurrentFile:
            if (payload.fileName != nullptr) currentFile_ = *payload.fileName;
            break;
        case UpdateNotify::DownloadError:
        case UpdateNotify::VerifyError:
        case UpdateNotify::PlaceError: {
            if (payload.fileName == nullptr) break;
            const TextKey key =
                code == static_cast<int>(UpdateNotify::DownloadError) ? TextKey::DownloadFailed
                : code == static_cast<int>(UpdateNotify::VerifyError) ? TextKey::VerifyFailed
                                                                      : TextKey::PlaceFailed;
            statusText_ = Formatted(key, *payload.fileName);
            SetStatusText(statusText_);
            break;
        }
        case UpdateNotify::Finished:
            // The worker is about to delete itself.
            worker_ = nullptr;
            if (payload.finished != 0 && !closing_) RunFinalStep();
            break;
    }
    return 1;
}

void UpdateDialog::ShowProgress(float fraction) {
    // A file fetched again after a failed check counts its bytes twice: the whole never shows
    // more than all of it.
    const float percent = std::clamp(fraction, 0.0f, 1.0f) * 100.0f;
    // " %2.1f%% " with a decimal point in every locale: the C library's formatting follows
    // the locale Qt sets at start, and a German system would show "45,6%".
    char number[64];
    const auto written = std::to_chars(number, number + sizeof number, static_cast<double>(percent),
                                       std::chars_format::fixed, 1);
    const QString digits = written.ec == std::errc()
                               ? QString::fromLatin1(number, written.ptr - number)
                               : QStringLiteral("0.0");
    progressText_ = UpdateUiText(TextKey::DownloadProgress) + QStringLiteral(" ") +
                    digits.rightJustified(2, QLatin1Char(' ')) + QStringLiteral("% ");
    SetStatusText(progressText_);
    // Truncated, as the bar's position is a whole number; a progress control keeps it
    // within its range.
    progress_->setValue(std::clamp(static_cast<int>(percent), 0, 100));
}

void UpdateDialog::UnpackThen(const std::string& archive, const std::string& destination,
                              std::function<void(int)> then) {
    // A large image takes long to unpack: off the window's thread, so that the window shows
    // what it does and stays alive. Closing the window asks the unpacking to stop; the rest
    // of the step then never runs.
    std::function<int(const std::string&, const std::string&, const std::atomic<bool>&)> unpack =
        setup_.unpack;
    if (!unpack) {
        unpack = [](const std::string& a, const std::string& d, const std::atomic<bool>& cancel) {
            return updater::ZWZipExtract(a, d, &cancel);
        };
    }
    auto stop = unpackStop_;
    std::promise<void> ended;
    std::shared_future<void> endedFuture = ended.get_future().share();
    QPointer<UpdateDialog> window(this);
    try {
        std::thread([=, ended = std::move(ended)]() mutable {
            const int result = unpack(archive, destination, *stop);
            ui::RunOnGuiThread([&] {
                UpdateDialog* dialog = window.data();
                if (dialog != nullptr && !dialog->closing_) then(result);
            });
            ended.set_value();
        }).detach();
        unpackEnded_ = endedFuture;
    } catch (const std::system_error&) {
        then(unpack(archive, destination, *stop));
    }
}

void UpdateDialog::OnCancelUpdate() {
    if (closing_) return;
    closing_ = true;
    unpackStop_->store(true);
    if (worker_ != nullptr) {
        worker_->cancelRequested = 1;
        updater::downloadStopRequested = 1;
        if (workerEnded_.valid()) workerEnded_.wait_for(setup_.cancelWait);
        worker_ = nullptr;
    }
    ui::TraceUi(QStringLiteral("closed"));
    QDialog::reject();
}

void UpdateDialog::reject() {
    OnCancelUpdate();
}

bool UpdateDialog::RunUntilClosed(std::chrono::milliseconds workerEndWait) {
    if (ui::TerminationRequested()) {
        OnCancelUpdate();
    } else {
        exec();
    }
    ui::ShutdownGuiCalls();
    const auto deadline = std::chrono::steady_clock::now() + workerEndWait;
    const bool workerLeft =
        workerEnded_.valid() && workerEnded_.wait_until(deadline) != std::future_status::ready;
    // An unpacking asked to stop ends at its next block.
    const bool unpackLeft =
        unpackEnded_.valid() && unpackEnded_.wait_until(deadline) != std::future_status::ready;
    return workerLeft || unpackLeft;
}

void UpdateDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();  // Enter never closes the window
            return;
        case Qt::Key_Escape:
            event->accept();
            OnCancelUpdate();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void UpdateDialog::RecordInstalled() {
    if (!closing_) installed_ = true;
}

void UpdateDialog::SetStatusText(const QString& text) {
    status_->setText(text);
    ui::TraceUi(QStringLiteral("status: ") + text);
}

void UpdateDialog::ShowStatus(bool visible) {
    status_->setVisible(visible);
    if (!visible) ui::TraceUi(QStringLiteral("status hidden"));
}

void UpdateDialog::ShowProgressBar(bool visible) {
    progress_->setVisible(visible);
}

void UpdateDialog::HideButton() {
    cancel_->setVisible(false);
}

void UpdateDialog::ShowCentredButton(const QString& caption) {
    QRect placed = cancel_->geometry();
    placed.moveCenter(rect().center());
    cancel_->setGeometry(placed);
    cancel_->setText(caption);
    cancel_->setVisible(true);
    ui::TraceUi(QStringLiteral("button: ") + caption);
    ui::Hooks().UpdaterStateReached(*this,
                                    caption == UpdateUiText(TextKey::FinishButton)
                                        ? QStringLiteral("finished")
                                        : QStringLiteral("failed"),
                                    true);
}

}  // namespace lumo::updater_ui
