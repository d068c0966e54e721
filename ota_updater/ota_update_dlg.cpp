#include "ota_updater/ota_update_dlg.h"

#include <filesystem>

#include "platform/process.h"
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

CLumo_UpdateClient_OTADlg::CLumo_UpdateClient_OTADlg(const updater_ui::UpdaterOptions& options,
                                                     const std::string& packageSection,
                                                     QWidget* parent)
    : UpdateDialog(OtaSetup(options, packageSection), parent), packageSection_(packageSection) {}

void CLumo_UpdateClient_OTADlg::RunInstallStep() {
    namespace fs = std::filesystem;
    ShowProgressBar(false);
    HideButton();

    // The package is the file of its own section: language files announced after it must
    // not be taken for it.
    const std::string otaFolder = Environment().appDirectory + updater::kOtaDownloadFolder + "/";
    const std::string packageName =
        updater::UpdateManifest(ManifestPath()).File(packageSection_).name;
    std::error_code error;
    if (!updater::IsPlainFileName(packageName) ||
        !fs::exists(fs::symlink_status(otaFolder + packageName, error))) {
        return;
    }

    SetStatusText(QString::fromUtf8(kOtaInstallingText));
    // The folder keeps what earlier updates unpacked: only this package's script may run.
    const std::string script = otaFolder + kOtaScriptName;
    const fs::file_status old = fs::symlink_status(script, error);
    if (fs::is_regular_file(old) || fs::is_symlink(old)) fs::remove(script, error);
    UnpackThen(otaFolder + packageName, otaFolder,
               [this](int extracted) { StartPackageScript(extracted); });
}

void CLumo_UpdateClient_OTADlg::StartPackageScript(int extracted) {
    namespace fs = std::filesystem;
    if (extracted == 0) {
        SetStatusText(QString::fromUtf8(kOtaUnpackFailedText));
        ShowCentredButton(updater_ui::UpdateUiText(updater::TextKey::CancelButton));
        return;
    }

    const std::string script =
        Environment().appDirectory + updater::kOtaDownloadFolder + "/" + kOtaScriptName;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(script, error))) {
        SetStatusText(QString::fromUtf8(kOtaScriptMissingText));
        ShowCentredButton(updater_ui::UpdateUiText(updater::TextKey::CancelButton));
        return;
    }
    // Opened as the desktop opens a script: by its interpreter, in our current folder, left
    // to run on its own.
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", script};
    request.input = platform::ChildInput::Null;
    if (auto child = platform::ChildProcess::Start(request)) {
        child->Detach();
        // What the script then does is its own; handing the package to it is the install.
        RecordInstalled();
    }
    ShowStatus(false);
    ShowCentredButton(updater_ui::UpdateUiText(updater::TextKey::FinishButton));
}

}  // namespace lumo
