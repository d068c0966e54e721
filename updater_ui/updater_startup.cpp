#include "updater_ui/updater_startup.h"

#include <QApplication>
#include <QLoggingCategory>
#include <filesystem>

#include "ui/app_icon.h"
#include "ui/dialog_template.h"
#include "ui/message_box.h"
#include "ui/unattended.h"
#include "updater_engine/update_texts.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/manifest_trust.h"
#include "updater_engine/update_config.h"

namespace lumo::updater_ui {

Q_LOGGING_CATEGORY(updaterLog, "lumo.updater", QtWarningMsg)

QString UpdateUiText(updater::TextKey key) { return QString::fromUtf8(updater::UpdateText(key)); }

updater::UpdateEnvironment EnvironmentFor(const UpdaterOptions& options) {
    updater::UpdateEnvironment environment = updater::UpdateEnvironment::ForThisProgram();
    if (!options.appDirectory.empty()) environment.appDirectory = options.appDirectory;
    if (options.languageId) environment.languageId = *options.languageId;
    if (options.download) environment.download = *options.download;
    if (options.digest) environment.digest = *options.digest;
    return environment;
}

bool IsAnotherInstanceRunning(const std::string& mutexName,
                              std::unique_ptr<platform::SingleInstanceLock>& held) {
    platform::SingleInstanceLock::Outcome outcome;
    held = platform::SingleInstanceLock::Acquire(mutexName, outcome);
    return outcome == platform::SingleInstanceLock::Outcome::HeldElsewhere;
}

std::unique_ptr<QApplication> MakeApplication(int argc, char** argv, const QString& name) {
    std::unique_ptr<QApplication> own;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr) {
        // Qt reads its own options from the arguments it is given and removes them; the
        // updaters' arguments are theirs alone, so Qt sees only the program's name.
        static char* programName[] = {argc > 0 ? argv[0] : const_cast<char*>("updater"), nullptr};
        static int programArgc = 1;
        own = std::make_unique<QApplication>(programArgc, programName);
        app = own.get();
        QApplication::setApplicationName(name);
        QApplication::setWindowIcon(ui::ApplicationIcon());
        QApplication::setFont(ui::DialogFont());
        ui::CloseWindowsOnTerminationSignals(*app);
        // The standard buttons in the language the updater's own texts were chosen in.
        const int language = updater::CurrentLanguageIndex();
        ui::InstallStandardTexts(language == 0   ? QLocale(QStringLiteral("zh_CN"))
                                 : language == 1 ? QLocale(QStringLiteral("zh_TW"))
                                                 : QLocale(QLocale::English));
    }
    return own;
}

ManifestFetch FetchManifest(const updater::UpdateEnvironment& environment, const char* manifestName,
                            const std::function<std::string(const updater::UpdateServerConfig&)>& addressOf,
                            const std::function<void()>& beforeFetch) {
    const updater::UpdateServerConfig config(environment.appDirectory);
    if (!config.Exists()) return ManifestFetch::NoServerConfig;
    const std::string manifestPath = environment.appDirectory + manifestName;
    std::error_code error;
    // Only a file goes, as a file deletion would; anything else there stays.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(manifestPath, error)) ||
        std::filesystem::is_symlink(std::filesystem::symlink_status(manifestPath, error))) {
        std::filesystem::remove(manifestPath, error);
    }
    if (beforeFetch) beforeFetch();
    const std::string address = addressOf(config);
    if (address.empty()) return ManifestFetch::NoAddress;
    if (updater::DownloadToFile(address, manifestPath, nullptr, environment.download) != 0) {
        qCDebug(updaterLog, "Fail to download file %s", address.c_str());
        return ManifestFetch::Failed;
    }
    updater::TrustOptions trust;
    trust.keys = updater::TrustedKeys(config.Path());
    trust.appDirectory = environment.appDirectory;
    if (!trust.keys.empty()) {
        const updater::ManifestTrust verdict =
            updater::CheckFetchedManifest(address, manifestPath, manifestName, trust, environment.download);
        if (verdict != updater::ManifestTrust::Trusted) {
            qCDebug(updaterLog, "Refused manifest %s: %s", address.c_str(), updater::TrustText(verdict));
            // Nothing may act on a manifest that failed its check, not even the window.
            std::filesystem::remove(manifestPath, error);
            return ManifestFetch::Untrusted;
        }
    }
    return ManifestFetch::Fetched;
}

}  // namespace lumo::updater_ui
