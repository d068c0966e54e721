/*
 * Takes one flash update run from start to end: instance check, update texts, Qt application,
 * manifest fetch, then the window. A second instance or a failed check ends the run early, with
 * both result flags still false. The window's results are copied into those flags because
 * ExitStatus and LeftThreadsRunning are asked after it is gone.
 */
#include "flash_updater/flash_update_app.h"

#include <QApplication>

#include "flash_updater/flash_update_dlg.h"
#include "ui/message_box.h"
#include "updater_engine/file_placement.h"
#include "updater_engine/final_steps.h"
#include "updater_engine/update_config.h"
#include "updater_engine/update_texts.h"

namespace lumo {

// environment_ reads options_, as the parameter is already moved from; options_ must therefore
// stay declared before environment_.
CLumo_UpdateClientApp::CLumo_UpdateClientApp(updater_ui::UpdaterOptions options)
    : options_(std::move(options)), environment_(updater_ui::EnvironmentFor(options_)) {}

CLumo_UpdateClientApp::~CLumo_UpdateClientApp() = default;

bool CLumo_UpdateClientApp::IsAnotherInstanceRunning() {
    return updater_ui::IsAnotherInstanceRunning(kFlashUpdaterMutexName, instanceLock_);
}

bool CLumo_UpdateClientApp::InitInstance(int& argc, char** argv) {
    if (IsAnotherInstanceRunning()) return false;
    updater::InitUpdateTexts(updater::UpdaterProgram::Flash, environment_.languageId);
    // Declared before dlg and so destroyed after it: widgets must not outlive the application
    // object.
    const auto ownApp =
        updater_ui::MakeApplication(argc, argv, QStringLiteral("Lumo_UpdateClient"));
    if (!CheckForUpdate()) return false;

    CLumo_UpdateClientDlg dlg(options_);
    const bool workerLeft = dlg.RunUntilClosed();
    installed_ = dlg.Installed();
    // A flashing tool may still be writing to its reader, which ends with the tool.
    leftThreadsRunning_ = workerLeft || dlg.OutputReaderRunning();
    return false;
}

bool CLumo_UpdateClientApp::CheckForUpdate() {
    const updater_ui::ManifestFetch fetch = updater_ui::FetchManifest(
        environment_, updater::kFlashManifestName,
        [](const updater::UpdateServerConfig& config) { return config.FlashManifestUrl(); },
        [this] { updater::EndLeftoverFlashTool(environment_.appDirectory); });
    return updater_ui::ReportManifestFetch(fetch, updater::kFlashManifestName,
                                           updater_ui::UpdateUiText(updater::TextKey::AppTitle));
}

}  // namespace lumo
