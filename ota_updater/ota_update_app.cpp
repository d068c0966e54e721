/*
 * Carries one run of the headset updater from start to exit status. InitInstance stops early if
 * another instance runs, then PrepareUpdate takes the headset's version from the command line,
 * CheckForUpdate compares it with the server's manifest, and the user is asked. Only after a yes
 * does the dialog open, and its results are copied into members that outlive it.
 */
#include "ota_updater/ota_update_app.h"

#include <QApplication>

#include "ota_updater/ota_update_dlg.h"
#include "ui/message_box.h"
#include "updater_engine/ota_version.h"
#include "updater_engine/update_config.h"
#include "updater_engine/update_texts.h"

namespace lumo {

namespace {

// "CurrentVersion=" stands in front of the version; its characters are not compared.
constexpr int kVersionPrefixLength = 15;

}  // namespace

// The environment is built from options_, not from the parameter, which has been moved from by
// then. This needs options_ to stay declared before environment_.
CLumo_UpdateClient_OTAApp::CLumo_UpdateClient_OTAApp(updater_ui::UpdaterOptions options)
    : options_(std::move(options)), environment_(updater_ui::EnvironmentFor(options_)) {}

CLumo_UpdateClient_OTAApp::~CLumo_UpdateClient_OTAApp() = default;

bool CLumo_UpdateClient_OTAApp::IsAnotherInstanceRunning() {
    return updater_ui::IsAnotherInstanceRunning(kOtaUpdaterMutexName, instanceLock_);
}

bool CLumo_UpdateClient_OTAApp::InitInstance(int& argc, char** argv) {
    if (IsAnotherInstanceRunning()) return false;
    updater::InitUpdateTexts(updater::UpdaterProgram::Ota, environment_.languageId);
    // Must exist before the first message box and, being declared before the dialog, is destroyed
    // after it.
    const auto ownApp =
        updater_ui::MakeApplication(argc, argv, QStringLiteral("Lumo_OTAUpdateClient"));
    if (!PrepareUpdate(argc, argv)) return false;

    CLumo_UpdateClient_OTADlg dlg(options_, packageSection_);
    leftThreadsRunning_ = dlg.RunUntilClosed();
    installed_ = dlg.Installed();
    return false;
}

bool CLumo_UpdateClient_OTAApp::PrepareUpdate(int argc, char** argv) {
    QString version;
    // "CurrentVersion=1.2.0" gives "1.2.0". An argument of 15 characters or fewer gives an empty
    // version, which ends the run without a message.
    if (argc >= 2) version = QString::fromLocal8Bit(argv[1]).mid(kVersionPrefixLength);
    applicationName_ = QString::fromLatin1(kOtaApplicationName);
    currentVersion_ = version.trimmed().toStdString();
    if (currentVersion_.empty()) return false;
    if (!CheckForUpdate()) return false;
    return ui::ShowMessage(nullptr, updater_ui::UpdateUiText(updater::TextKey::AskUpdateNow),
                           updater_ui::UpdateUiText(updater::TextKey::AppTitle),
                           ui::MessageButtons::YesNo,
                           ui::MessageIcon::Question) == ui::MessageAnswer::Yes;
}

bool CLumo_UpdateClient_OTAApp::CheckForUpdate() {
    const updater_ui::ManifestFetch fetch = updater_ui::FetchManifest(
        environment_, updater::kOtaManifestName,
        [](const updater::UpdateServerConfig& config) { return config.OtaManifestUrl(); });
    if (!updater_ui::ReportManifestFetch(fetch, updater::kOtaManifestName, applicationName_))
        return false;
    const std::string offered =
        updater::UpdateManifest(environment_.appDirectory + updater::kOtaManifestName)
            .OfferedVersion();
    switch (CompareVersions(currentVersion_, offered)) {
        case VersionOrder::Newer:
            // Names the step between two versions: 1.2.0 with 1.3.0 on offer gives "1.2.0-1.3.0",
            // which the dialog uses to find the package.
            packageSection_ = currentVersion_ + "-" + offered;
            return true;
        case VersionOrder::NotNewer:
            ui::ShowMessage(nullptr, updater_ui::UpdateUiText(updater::TextKey::UpToDate),
                            applicationName_);
            return false;
        case VersionOrder::NoResult:
            return false;
    }
    return false;
}

}  // namespace lumo
