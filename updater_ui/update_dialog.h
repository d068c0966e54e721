#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "ui/dialog_template.h"
#include "updater_engine/update_notify.h"
#include "updater_engine/update_thread.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace lumo::updater_ui {

// What sets one updater's window apart from the other's.
struct UpdateDialogSetup {
    const ui::DialogTemplate* layout = nullptr;
    QString title;            // empty: the template's caption stays
    QString templateCaption;  // the caption the template gives the window
    bool maximiseBox = false;
    const char* manifestName = nullptr;  // in the program's folder
    updater::CUpdateThread::Kind kind = updater::CUpdateThread::Kind::Flash;
    std::string packageSection;  // OTA: handed to the worker
    bool showCancelWhenStarted = false;
    updater::UpdateEnvironment environment;
    // How long a cancel waits for the worker to end before the window closes regardless.
    std::chrono::milliseconds cancelWait{1000};
    // null: ZWZipExtract
    std::function<int(const std::string&, const std::string&, const std::atomic<bool>&)> unpack;
};

// The window both updaters share: it starts the update worker, shows its progress and
// failures, and hands over to the program's final step once every file is in place. Its
// one button cancels or, at the end, closes; Escape and the close box act as that button,
// Enter does nothing.
class UpdateDialog : public QDialog {
    Q_OBJECT

  public:
    explicit UpdateDialog(UpdateDialogSetup setup, QWidget* parent = nullptr);
    ~UpdateDialog() override;

    // Sets the window up and starts the worker when the manifest is there. Called by the
    // constructor.
    bool OnInitDialog();
    void StartWorker();
    // A worker notification, on the window's thread while the worker waits. Returns 1.
    int OnWorkerNotify(int code, const updater::UpdateNotifyPayload& payload);
    void ShowProgress(float fraction);
    void OnCancelUpdate();
    // Escape and the close box arrive here and act as the cancel button.
    void reject() override;

    // The program's run of the window: modal until it closes (at once when a termination was
    // asked for while it was set up), then no window call is served any longer and a
    // cancelled worker (and an unpacking asked to stop) gets `workerEndWait` to end its step.
    // True when one has not.
    bool RunUntilClosed(std::chrono::milliseconds workerEndWait = std::chrono::seconds(30));

    // True when the program's final step installed the update before the window closed:
    // what the program's exit status reports to whoever started it.
    bool Installed() const { return installed_; }

    const std::string& ManifestPath() const { return manifestPath_; }
    const std::string& CurrentFile() const { return currentFile_; }
    bool WorkerRunning() const { return worker_ != nullptr; }
    // Ready when the last worker started has ended (invalid when none was started).
    std::shared_future<void> WorkerEnded() const { return workerEnded_; }
    // Ready when the final step's unpacking has ended (invalid when none was started).
    std::shared_future<void> UnpackEnded() const { return unpackEnded_; }

  protected:
    // The program's last step, once every file is downloaded, verified (and placed).
    virtual void RunFinalStep() = 0;

    const updater::UpdateEnvironment& Environment() const { return setup_.environment; }
    // Unpacks `archive` below `destination` and hands the result (ZWZipExtract's) to `then`
    // on the window's thread, unless the window is closing or gone by then.
    void UnpackThen(const std::string& archive, const std::string& destination,
                    std::function<void(int)> then);
    // The final step has reached its successful end. Once the window is closing nothing
    // more counts: a step that ends after the close was not seen through by this program.
    void RecordInstalled();
    void SetStatusText(const QString& text);
    void ShowStatus(bool visible);
    void ShowProgressBar(bool visible);
    void HideButton();
    // Centres the button in the client area, captions it and shows it.
    void ShowCentredButton(const QString& caption);
    QWidget* Control(int id) const;

    void keyPressEvent(QKeyEvent* event) override;

  private:
    class WorkerLink;

    UpdateDialogSetup setup_;
    QLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;

    std::string manifestPath_;
    QString statusText_;
    QString progressText_;
    updater::CUpdateThread* worker_ = nullptr;  // not owned; forgotten at Finished
    std::shared_future<void> workerEnded_;
    std::shared_ptr<WorkerLink> link_;
    uint32_t fileCount_ = 0;
    uint32_t totalBytes_ = 0;
    uint32_t filesDone_ = 0;
    uint32_t bytesDone_ = 0;
    float currentFileFraction_ = 0;
    float overallFraction_ = 0;
    std::string currentFile_;
    bool closing_ = false;
    bool installed_ = false;
    // Shared with the unpacking thread, which may outlive the window.
    std::shared_ptr<std::atomic<bool>> unpackStop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<void> unpackEnded_;
};

}  // namespace lumo::updater_ui
