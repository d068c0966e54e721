/*
 * Sets up the update window for the headset package and carries out its install step.
 * RunInstallStep finds the package through the manifest and the package section, clears the old
 * script and unpacks; StartPackageScript then runs with the number of extracted files and starts
 * the script as a separate process. Success here means that the script was started, not that it
 * finished.
 */
#include "ota_updater/ota_update_dlg.h"

#include <filesystem>

#include "platform/process.h"
#include "updater_engine/final_steps.h"
#include "updater_engine/update_config.h"
#include "updater_engine/update_texts.h"
#include "updater_ui/update_templates.h"

namespace lumo {

namespace {

updater_ui::UpdateDialogSetup OtaSetup(const updater_ui::UpdaterOptions& options,
                                       const std::string& packageSection) {
    updater_ui::UpdateDialogSetup setup;
    setup.layout = &updater_ui::OtaUpdateTemplate();
    setup.templateCaption = QStringLiteral("Lumo_UpdateClient_OTA");
    setup.maximiseBox = true;
    setup.manifestName = updater::kOtaManifestName;
    setup.kind = updater::CUpdateThread::Kind::Ota;
    setup.packageSection = packageSection;
    setup.showCancelWhenStarted = true;
    setup.environment = updater_ui::EnvironmentFor(options);
    setup.cancelWait = options.cancelWait;
    setup.unpack = options.unpack;
    return setup;
}

}  // namespace

// OtaSetup gets the constructor's parameters because the base class is built first, before
// packageSection_ holds a value.
CLumo_UpdateClient_OTADlg::CLumo_UpdateClient_OTADlg(const updater_ui::UpdaterOptions& options,
                                                     const std::string& packageSection,
                                                     QWidget* parent)
    : UpdateDialog(OtaSetup(options, packageSection), parent), packageSection_(packageSection) {}

void CLumo_UpdateClient_OTADlg::RunInstallStep() {
    ShowProgressBar(false);
    HideButton();

    const std::string package = updater::OtaPackagePath(
        Environment().appDirectory, updater::UpdateManifest(ManifestPath()), packageSection_);
    if (package.empty()) return;

    SetStatusText(QString::fromUtf8(kOtaInstallingText));
    // Removed before unpacking, so that a script left from an earlier package is not taken for
    // this one's when StartPackageScript looks for it.
    updater::RemoveOldOtaScript(Environment().appDirectory);
    // The callback holds this, so the dialog must still exist when unpacking ends.
    UnpackThen(package, Environment().appDirectory + updater::kOtaDownloadFolder + "/",
               [this](int extracted) { StartPackageScript(extracted); });
}

void CLumo_UpdateClient_OTADlg::StartPackageScript(int extracted) {
    if (extracted == 0) {
        SetStatusText(QString::fromUtf8(kOtaUnpackFailedText));
        ShowCentredButton(updater_ui::UpdateUiText(updater::TextKey::CancelButton));
        return;
    }

    const std::string script = updater::OtaScriptPath(Environment().appDirectory);
    if (script.empty()) {
        SetStatusText(QString::fromUtf8(kOtaScriptMissingText));
        ShowCentredButton(updater_ui::UpdateUiText(updater::TextKey::CancelButton));
        return;
    }
    // Opened as the desktop opens a script, and left to run on its own.
    const platform::SpawnRequest request = updater::OtaScriptStart(script);
    // Detaching lets the script go on after this program exits. RecordInstalled is called only
    // when the process started, which is what the exit status later reports.
    if (auto child = platform::ChildProcess::Start(request)) {
        child->Detach();
        // What the script then does is its own; handing the package to it is the install.
        RecordInstalled();
    }
    ShowStatus(false);
    ShowCentredButton(updater_ui::UpdateUiText(updater::TextKey::FinishButton));
}

}  // namespace lumo
