/*
 * Prepares an updater's run around its window: options become the worker's environment, a lock
 * detects a second copy, the application object is made, and the manifest is fetched and its
 * outcome reported. The application must exist before any message box is shown. The fetch outcome
 * goes to the reporting function, whose result tells the caller whether to go on.
 */
#include "updater_ui/updater_startup.h"

#include <QApplication>
#include <QLoggingCategory>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ui/app_icon.h"
#include "ui/dialog_template.h"
#include "ui/message_box.h"
#include "ui/translation.h"
#include "ui/unattended.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/manifest_trust.h"
#include "updater_engine/update_config.h"
#include "updater_engine/update_texts.h"

namespace lumo::updater_ui {

QString UpdateUiText(updater::TextKey key) {
    return QString::fromUtf8(updater::UpdateText(key));
}

// The folder picks the base environment first, then each option that is set replaces its value;
// one left unset keeps what the base chose.
updater::UpdateEnvironment EnvironmentFor(const UpdaterOptions& options) {
    updater::UpdateEnvironment environment =
        options.appDirectory.empty()
            ? updater::UpdateEnvironment::ForThisProgram()
            : updater::UpdateEnvironment::ForProgramFolder(options.appDirectory);
    if (options.languageId) environment.languageId = *options.languageId;
    if (options.download) environment.download = *options.download;
    if (options.digest) environment.digest = *options.digest;
    return environment;
}

bool IsAnotherInstanceRunning(const std::string& mutexName,
                              std::unique_ptr<platform::SingleInstanceLock>& held) {
    platform::SingleInstanceLock::Outcome outcome;
    // Stored whatever the outcome, replacing what the caller held before. Only HeldElsewhere
    // counts as another copy, so a failed lock gives false.
    held = platform::SingleInstanceLock::Acquire(mutexName, outcome);
    return outcome == platform::SingleInstanceLock::Outcome::HeldElsewhere;
}

// Returns null when an application already exists, so null is no failure. Otherwise the caller
// owns the new object and must keep it alive while windows are in use.
std::unique_ptr<QApplication> MakeApplication(int argc, char** argv, const QString& name) {
    std::unique_ptr<QApplication> own;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        // Qt reads its own options from the arguments it is given and removes them; the
        // updaters' arguments are theirs alone, so Qt sees only the program's name.
        static char* programName[] = {argc > 0 ? argv[0] : const_cast<char*>("updater"), nullptr};
        // QApplication keeps references to the count and the argument array, so both are static to
        // outlive this call.
        static int programArgc = 1;
        own = std::make_unique<QApplication>(programArgc, programName);
        app = own.get();
        QApplication::setApplicationName(name);
        QApplication::setWindowIcon(ui::ApplicationIcon());
        QApplication::setFont(ui::DialogFont());
        ui::CloseWindowsOnTerminationSignals(*app);
        // The standard buttons in the language the updater's own texts were chosen in.
        ui::InstallStandardTexts(ui::LocaleOf(updater::CurrentLanguage()));
    }
    return own;
}

ManifestFetch FetchManifest(
    const updater::UpdateEnvironment& environment, const char* manifestName,
    const std::function<std::string(const updater::UpdateServerConfig&)>& addressOf,
    const std::function<void()>& beforeFetch, std::chrono::milliseconds deadline) {
    updater::FetchWatch watch;
    watch.stopRequested = [] { return ui::TerminationRequested(); };
    // The window's events go on while the fetch runs: a server that drips its answer never
    // leaves the program unable to end.
    watch.meanwhile = [] {
        // Without an application there are no events to handle. The 20 ms limit hands control back
        // to the fetch even when events keep coming. Event handlers can run in the middle of the
        // fetch.
        if (QCoreApplication::instance() != nullptr)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    watch.deadline = deadline;
    return updater::FetchManifest(environment, manifestName, addressOf, beforeFetch, watch);
}

bool ReportManifestFetch(ManifestFetch fetch, const char* manifestName,
                         const QString& failureCaption) {
    // The boxes have no parent, so this works before a window exists.
    switch (fetch) {
        case ManifestFetch::NoServerConfig:
            ui::ShowMessage(nullptr, UpdateUiText(updater::TextKey::NoServerConfig),
                            UpdateUiText(updater::TextKey::AppTitle));
            return false;
        case ManifestFetch::Failed:
            ui::ShowMessage(nullptr, UpdateUiText(updater::TextKey::ServerConnectFailed),
                            failureCaption);
            return false;
        case ManifestFetch::Untrusted:
            ui::ShowMessage(nullptr,
                            QString::fromStdString(
                                updater::FormatText(updater::TextKey::VerifyFailed, manifestName)),
                            failureCaption);
            return false;
        // NoAddress also goes on, so true does not prove that a manifest was fetched in this run.
        case ManifestFetch::NoAddress:
        case ManifestFetch::Fetched:
            break;
    }
    return true;
}

}  // namespace lumo::updater_ui
