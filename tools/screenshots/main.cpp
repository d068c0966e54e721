// lumo-screenshots: renders the client's main window to PNG files, offscreen, for the
// README and for looking at the layout without a display: once not connected, then with
// each tab selected while connected to a simulated headset. Each picture gets a caption
// bar with the window title, which offscreen windows have no frame to show.
#include <archive.h>
#include <archive_entry.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cstdio>
#include <future>

#include "client/client_dlg.h"
#include "client/pages/lumo_wifi_confirm_dialog.h"
#include "client/pages/page_dialog.h"
#include "client/pages/page_templates.h"
#include "flash_updater/flash_update_dlg.h"
#include "ota_updater/ota_update_dlg.h"
#include "test_hooks/client_hooks.h"
#include "test_hooks/demo_tour.h"
#include "test_hooks/window_picture.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/app_icon.h"
#include "ui/dialog_template.h"
#include "ui/message_box.h"
#include "ui/translation.h"
#include "updater_engine/file_digest.h"
#include "updater_engine/update_texts.h"
#include "updater_engine/zip_extract.h"

namespace {

bool Save(QWidget& window, const QDir& out, const QString& name) {
    QApplication::processEvents();
    return lumo::test_hooks::SavePicture(window, out.filePath(name));
}

// Does what a user would to see the headset's data, as the demo's tour does; the other tabs
// ask the headset when they are shown.
void FillFromHeadset(lumo::CLumo_ClientDlg& dlg) {
    lumo::CPageDialog* wifi = dlg.PageByTab(0);
    lumo::test_hooks::SwitchWifiOn(dlg);
    const QDeadlineTimer deadline(10000);
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    } while ((wifi->RunningWorkers() > 0 ||
              !lumo::ui::FindControl(wifi, lumo::ids::kNetworkList)->isEnabled()) &&
             !deadline.hasExpired());
    lumo::test_hooks::ReadTheClock(dlg);
}

// Answers every box with its first button, so that nothing waits for a click.
class SilentBoxes : public lumo::ui::MessageBoxService {
  public:
    lumo::ui::MessageAnswer Show(QWidget*, const QString&, const QString&,
                                 lumo::ui::MessageButtons buttons, lumo::ui::MessageIcon) override {
        return buttons == lumo::ui::MessageButtons::YesNo ? lumo::ui::MessageAnswer::Yes
                                                          : lumo::ui::MessageAnswer::Ok;
    }
};

bool WriteZip(const QString& path, const char* name, const std::string& content, int mode) {
    archive* out = archive_write_new();
    archive_write_set_format_zip(out);
    if (archive_write_open_filename(out, path.toLocal8Bit().constData()) != ARCHIVE_OK) {
        archive_write_free(out);
        return false;
    }
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(out, entry);
    archive_write_data(out, content.data(), content.size());
    archive_entry_free(entry);
    const bool closed = archive_write_close(out) == ARCHIVE_OK;
    archive_write_free(out);
    return closed;
}

// An image archive whose flashing tool prints what a flash looks like and then lingers a
// moment, so the window can be pictured while it runs.
bool WriteImageArchive(const QString& path) {
    const std::string script =
        "#!/bin/sh\n"
        "echo 'Nvflash 4.13.0000 started'\n"
        "echo 'rcm version 0X400001'\n"
        "echo 'System Information:'\n"
        "echo '   chip name: t124'\n"
        "echo 'sending file: bootloader.bin'\n"
        "echo '- 1048576/1048576 bytes sent'\n"
        "echo 'bootloader.bin sent successfully'\n"
        "echo 'formatting partition 4 BCT please wait.. done!'\n"
        "echo 'sending file: system.img'\n"
        "echo '\\ 268435456/805306368 bytes sent'\n"
        "sleep 1\n";
    return WriteZip(path, "image/img/file/nvFlash", script, 0755);
}

template <typename Done>
void ProcessEventsUntil(Done done) {
    const QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The flash updater's window while it downloads, while the tool writes, and at the end.
int ShootFlashUpdater(const QDir& out) {
    QTemporaryDir app;
    if (!app.isValid() || !QDir(app.path()).mkpath(QStringLiteral("Update")) ||
        !WriteImageArchive(app.filePath(QStringLiteral("Update/image.zip")))) {
        return 1;
    }
    SilentBoxes boxes;
    lumo::ui::SetMessageBoxService(&boxes);
    lumo::updater::InitUpdateTexts(lumo::updater::UpdaterProgram::Flash, 2052);
    lumo::updater_ui::UpdaterOptions options;
    options.appDirectory = app.path().toStdString() + "/";
    options.languageId = 2052;
    // The unpacking waits until it has been pictured.
    std::promise<void> pictured;
    const std::shared_future<void> unpackingPictured = pictured.get_future().share();
    options.unpack = [unpackingPictured](const std::string& archive, const std::string& destination,
                                         const std::atomic<bool>& cancel) {
        unpackingPictured.wait_for(std::chrono::seconds(10));
        return lumo::updater::ZWZipExtract(archive, destination, &cancel);
    };
    lumo::CLumo_UpdateClientDlg dlg(options);
    dlg.show();
    using lumo::updater::UpdateNotify;
    const lumo::updater::UpdateTotals totals{3, 805306368};
    const lumo::updater::UpdateTotals done{2, 402653184};
    const lumo::updater::TransferProgress progress{402653184, 130023424};
    const std::string name = "image.zip";
    dlg.OnWorkerNotify(static_cast<int>(UpdateNotify::Totals), {&totals});
    dlg.OnWorkerNotify(static_cast<int>(UpdateNotify::FileDownloaded), {&done});
    dlg.OnWorkerNotify(static_cast<int>(UpdateNotify::CurrentFile), {nullptr, nullptr, &name});
    dlg.OnWorkerNotify(static_cast<int>(UpdateNotify::Progress), {nullptr, &progress});
    int failures = Save(dlg, out, QStringLiteral("flash-updater-downloading.png")) ? 0 : 1;

    lumo::updater::UpdateNotifyPayload finished;
    finished.finished = 1;
    dlg.OnWorkerNotify(static_cast<int>(UpdateNotify::Finished), finished);
    auto* status = static_cast<QLabel*>(lumo::ui::FindControl(&dlg, 1001));
    ProcessEventsUntil([&] { return status->text() == QString::fromUtf8(lumo::kUnpackingText); });
    if (!Save(dlg, out, QStringLiteral("flash-updater-unpacking.png"))) ++failures;
    pictured.set_value();
    auto* output = lumo::ui::FindControl(&dlg, 1002);
    ProcessEventsUntil([&] { return output->isVisible() && dlg.OutputReaderRunning(); });
    ProcessEventsUntil(
        [&] { return static_cast<QPlainTextEdit*>(output)->toPlainText().count('\n') >= 10; });
    if (!Save(dlg, out, QStringLiteral("flash-updater-flashing.png"))) ++failures;
    ProcessEventsUntil([&] { return !dlg.OutputReaderRunning(); });
    QApplication::processEvents();
    if (!Save(dlg, out, QStringLiteral("flash-updater-finished.png"))) ++failures;
    lumo::ui::SetMessageBoxService(nullptr);
    return failures;
}

// The OTA updater's question, asked before its window exists, and its window at the end,
// after it found a valid package already downloaded and started the package's script.
int ShootOtaUpdater(const QDir& out) {
    lumo::updater::InitUpdateTexts(lumo::updater::UpdaterProgram::Ota, 2052);
    lumo::ui::InstallStandardTexts(QLocale(QStringLiteral("zh_CN")));  // as the updater does
    int failures = 0;
    const auto question = lumo::ui::MakeMessageBox(
        nullptr, QString::fromUtf8(lumo::updater::UpdateText(lumo::updater::TextKey::AskUpdateNow)),
        QString::fromUtf8(lumo::updater::UpdateText(lumo::updater::TextKey::AppTitle)),
        lumo::ui::MessageButtons::YesNo, lumo::ui::MessageIcon::Question);
    question->show();
    if (!Save(*question, out, QStringLiteral("ota-updater-question.png"))) ++failures;
    question->hide();

    QTemporaryDir app;
    const QString package = app.filePath(QStringLiteral("OTAUpdate/package.zip"));
    if (!app.isValid() || !QDir(app.path()).mkpath(QStringLiteral("OTAUpdate")) ||
        !WriteZip(package, "ota_update.sh", "exit 0\n", 0755)) {
        return failures + 1;
    }
    uint8_t digest[16];
    lumo::updater::DigestOptions noRests;
    noRests.sleep = [](std::chrono::milliseconds) {};
    lumo::updater::ComputeFileMd5(package.toLocal8Bit().constData(), digest, noRests);
    QFile manifest(app.filePath(QStringLiteral("UpdateConfig_OTA.ini")));
    if (!manifest.open(QIODevice::WriteOnly)) return failures + 1;
    manifest.write(QStringLiteral("[UPDATE]\nVersion=1.0.5\n[1.0.3-1.0.5]\nName=package.zip\n"
                                  "URL=http://127.0.0.1:1/package.zip\nSize=%1\nHash=%2\n")
                       .arg(QFileInfo(package).size())
                       .arg(QString::fromStdString(lumo::updater::DigestToHex(digest)))
                       .toUtf8());
    manifest.close();

    lumo::updater_ui::UpdaterOptions options;
    options.appDirectory = app.path().toStdString() + "/";
    options.languageId = 2052;
    options.digest = noRests;
    lumo::CLumo_UpdateClient_OTADlg dlg(options, "1.0.3-1.0.5");
    dlg.show();
    auto* button = lumo::ui::FindControl(&dlg, 2);
    const QString finish =
        QString::fromUtf8(lumo::updater::UpdateText(lumo::updater::TextKey::FinishButton));
    ProcessEventsUntil([&] { return static_cast<QPushButton*>(button)->text() == finish; });
    if (!Save(dlg, out, QStringLiteral("ota-updater-finished.png"))) ++failures;
    return failures;
}

lumo::Diagnosis Diagnosed(lumo::HeadsetHealth health,
                          std::optional<lumo::platform::TcpPortOwner> owner = std::nullopt) {
    lumo::Diagnosis diagnosis;
    diagnosis.health = health;
    diagnosis.portOwner = std::move(owner);
    return diagnosis;
}

// What the status line says of each state the headset can be in, pictured in each language.
std::vector<std::pair<lumo::Diagnosis, const char*>> DoctorStates() {
    return {
        {Diagnosed(lumo::HeadsetHealth::Unauthorized), "unauthorized"},
        {Diagnosed(lumo::HeadsetHealth::NoPermission), "no-permission"},
        {Diagnosed(lumo::HeadsetHealth::PortTaken, lumo::platform::TcpPortOwner{4711, "python3"}),
         "port-taken"},
        {Diagnosed(lumo::HeadsetHealth::AdbMissing), "adb-missing"},
        {Diagnosed(lumo::HeadsetHealth::NotListed), "not-listed"},
    };
}

// The headset switched to Wi-Fi, its cable pulled: connected, then asleep, then out of reach.
std::vector<std::pair<lumo::ConnectionState, const char*>> WirelessStates() {
    const std::string address = "192.168.1.23:5555";
    std::vector<std::pair<lumo::ConnectionState, const char*>> states;
    for (const auto& [health, name] :
         {std::pair{lumo::HeadsetHealth::Ready, "wifi-connected"},
          std::pair{lumo::HeadsetHealth::WifiOffline, "wifi-offline"},
          std::pair{lumo::HeadsetHealth::WifiUnreachable, "wifi-unreachable"}}) {
        lumo::ConnectionState state;
        state.connected = health == lumo::HeadsetHealth::Ready;
        state.wirelessAddress = address;
        state.overWifi = true;
        state.diagnosis.health = health;
        state.diagnosis.address = address;
        states.emplace_back(state, name);
    }
    return states;
}

// The client's window in `language`, its pictures named `prefix` + "not-connected.png",
// "<tab>-<name>.png", "doctor-<state>.png" and "password.png": not connected, then each tab
// connected to the simulated headset on `port`, then what the status line says of each state
// the headset can be in, then the password dialog. Returns the pictures that could not be saved.
int ShootClient(const QDir& out, uint16_t port, lumo::platform::TextLanguage language,
                const QString& prefix) {
    lumo::ui::InstallTranslations(language, QStringLiteral("lumo_client"));
    lumo::ClientOptions options;
    options.channel.port = port;
    // The status line offers the rule's install as it would where the rule is missing and
    // pkexec is there.
    QTemporaryDir noRules;
    options.udevRuleFolders = std::vector<std::string>{noRules.path().toStdString()};
    options.pkexec = std::string("/usr/bin/pkexec");

    lumo::CLumo_ClientDlg dlg(options);
    dlg.show();
    int failures = 0;
    if (!Save(dlg, out, prefix + QStringLiteral("not-connected.png"))) ++failures;

    // What an arrival ends with once adb has prepared the headset.
    lumo::ConnectionState connected;
    connected.connected = true;
    connected.onUsb = true;
    connected.diagnosis.health = lumo::HeadsetHealth::Ready;
    lumo::test_hooks::WindowAccess::ShowState(dlg, connected, true);
    FillFromHeadset(dlg);
    for (int tab = 0; tab < lumo::CLumo_ClientDlg::kTabCount; ++tab) {
        dlg.TabControl()->setCurrentIndex(tab);
        // The tab's picture name without its "client-".
        if (!Save(dlg, out, prefix + lumo::test_hooks::TabPictureName(tab).mid(7))) ++failures;
    }
    dlg.TabControl()->setCurrentIndex(0);
    for (const auto& [diagnosis, name] : DoctorStates()) {
        lumo::ConnectionState state;
        state.onUsb = true;
        state.diagnosis = diagnosis;
        lumo::test_hooks::WindowAccess::ShowState(dlg, state, true);
        if (!Save(dlg, out, prefix + QStringLiteral("doctor-%1.png").arg(name))) ++failures;
    }
    for (const auto& [state, name] : WirelessStates()) {
        lumo::test_hooks::WindowAccess::ShowState(dlg, state, true);
        if (!Save(dlg, out, prefix + QStringLiteral("doctor-%1.png").arg(name))) ++failures;
    }
    // A headset just plugged in: the user's focus is on the tabs, not on the check button
    // (whose focus, as it goes busy, would stay on the status line with its caret).
    dlg.TabControl()->setFocus();
    lumo::ConnectionState preparing;
    preparing.onUsb = true;
    preparing.activity = lumo::ConnectionActivity::Preparing;
    lumo::test_hooks::WindowAccess::ShowState(dlg, preparing, false);
    if (!Save(dlg, out, prefix + QStringLiteral("doctor-preparing.png"))) ++failures;

    lumo::CLumoWifiConfirmDialog password(&dlg);
    password.show();
    if (!Save(password, out, prefix + QStringLiteral("password.png"))) ++failures;
    password.close();
    dlg.close();
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lumo-screenshots OUTPUT_DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setFont(lumo::ui::DialogFont());
    QApplication::setWindowIcon(lumo::ui::ApplicationIcon());
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) return 1;

    lumo::sim::HeadsetSimulator headset;
    if (!headset.Start()) return 1;
    using lumo::platform::TextLanguage;
    int failures = ShootClient(out, headset.Port(), TextLanguage::SimplifiedChinese,
                               QStringLiteral("client-"));
    failures += ShootFlashUpdater(out);
    failures += ShootOtaUpdater(out);
    failures += ShootClient(out, headset.Port(), TextLanguage::TraditionalChinese,
                            QStringLiteral("client-zh_TW-"));
    failures +=
        ShootClient(out, headset.Port(), TextLanguage::English, QStringLiteral("client-en-"));
    lumo::ui::InstallTranslations(TextLanguage::SimplifiedChinese, QStringLiteral("lumo_client"));
    return failures == 0 ? 0 : 1;
}
