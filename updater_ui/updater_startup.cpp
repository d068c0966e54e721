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
#include "ui/unattended.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/manifest_trust.h"
#include "updater_engine/update_config.h"
#include "updater_engine/update_texts.h"

namespace lumo::updater_ui {

Q_LOGGING_CATEGORY(updaterLog, "lumo.updater", QtWarningMsg)

QString UpdateUiText(updater::TextKey key) {
    return QString::fromUtf8(updater::UpdateText(key));
}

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
        switch (updater::CurrentLanguage()) {
            case platform::TextLanguage::SimplifiedChinese:
                ui::InstallStandardTexts(QLocale(QStringLiteral("zh_CN")));
                break;
            case platform::TextLanguage::TraditionalChinese:
                ui::InstallStandardTexts(QLocale(QStringLiteral("zh_TW")));
                break;
            case platform::TextLanguage::English:
                ui::InstallStandardTexts(QLocale(QLocale::English));
                break;
        }
    }
    return own;
}

ManifestFetch FetchManifest(
    const updater::UpdateEnvironment& environment, const char* manifestName,
    const std::function<std::string(const updater::UpdateServerConfig&)>& addressOf,
    const std::function<void()>& beforeFetch, std::chrono::milliseconds deadline) {
    const updater::UpdateServerConfig config(environment.appDirectory);
    if (!config.Exists()) return ManifestFetch::NoServerConfig;
    const std::string manifestPath = environment.appDirectory + manifestName;
    std::error_code error;
    // Only a file goes, as a file deletion would; anything else there stays.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(manifestPath, error)) ||
        std::filesystem::is_symlink(std::filesystem::symlink_status(manifestPath, error))) {
        std::filesystem::remove(manifestPath, error);
    }
    // A key line the updaters do not read is named at every start, so its writer finds it.
    const updater::PublisherKeys publisher = updater::ReadPublisherKeys(config.Path());
    for (const std::string& note : publisher.notes) {
        std::fprintf(stderr, "%s: %s\n", updater::UpdateServerConfig::kFileName, note.c_str());
    }
    if (publisher.FailsClosed()) {
        std::fprintf(stderr, "%s: [Trust] names no key that is read: every manifest is refused\n",
                     updater::UpdateServerConfig::kFileName);
    }
    if (beforeFetch) beforeFetch();
    const std::string address = addressOf(config);
    if (address.empty()) return ManifestFetch::NoAddress;
    // A key was meant but none can be read: nothing unsigned may pass, and nothing signed can
    // be checked, so the manifest is not even fetched.
    if (publisher.FailsClosed()) return ManifestFetch::Untrusted;
    // The fetch runs beside this thread, which goes on handling termination signals: a server
    // that drips its answer neither keeps the program from ending nor holds it for ever.
    updater::TrustOptions trust;
    trust.keys = publisher.keys;
    trust.appDirectory = environment.appDirectory;
    int result = -1;
    updater::ManifestTrust verdict = updater::ManifestTrust::Trusted;
    std::atomic<bool> done{false};
    std::thread fetcher([&] {
        result = updater::DownloadToFile(address, manifestPath, nullptr, environment.download);
        // The signature is fetched on the same thread, under the same deadline.
        if (result == 0 && !trust.keys.empty() && updater::downloadStopRequested.load() == 0) {
            verdict = updater::CheckFetchedManifest(address, manifestPath, manifestName, trust,
                                                    environment.download);
        }
        done = true;
    });
    const auto giveUpAt = std::chrono::steady_clock::now() + deadline;
    bool stopped = false;
    while (!done.load()) {
        if (!stopped &&
            (ui::TerminationRequested() || std::chrono::steady_clock::now() >= giveUpAt)) {
            updater::downloadStopRequested = 1;
            stopped = true;
        }
        if (QCoreApplication::instance() != nullptr) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        if (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fetcher.join();
    if (stopped) {
        // A stopped download keeps what it had: that is no manifest.
        std::filesystem::remove(manifestPath, error);
        updater::downloadStopRequested = 0;
        qCDebug(updaterLog, "Gave up downloading %s", address.c_str());
        return ManifestFetch::Failed;
    }
    if (result != 0) {
        qCDebug(updaterLog, "Fail to download file %s", address.c_str());
        // What arrived of a failed fetch (cut short, or up to the bound) is no manifest.
        std::filesystem::remove(manifestPath, error);
        return ManifestFetch::Failed;
    }
    if (!trust.keys.empty()) {
        if (verdict != updater::ManifestTrust::Trusted) {
            qCDebug(updaterLog, "Refused manifest %s: %s", address.c_str(),
                    updater::TrustText(verdict));
            // Nothing may act on a manifest that failed its check, not even the window.
            std::filesystem::remove(manifestPath, error);
            return ManifestFetch::Untrusted;
        }
    }
    return ManifestFetch::Fetched;
}

bool ReportManifestFetch(ManifestFetch fetch, const char* manifestName,
                         const QString& failureCaption) {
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
        case ManifestFetch::NoAddress:
        case ManifestFetch::Fetched:
            break;
    }
    return true;
}

}  // namespace lumo::updater_ui
