#include "client/client_dlg.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <thread>

#include "device_link/doctor_texts.h"
#include "client/pages/about_page.h"
#include "client/pages/apk_instal_page.h"
#include "client/pages/page_templates.h"
#include "client/pages/sys_update_setting_page.h"
#include "client/pages/volume_page.h"
#include "client/pages/wifi_setting_page.h"
#include "client/product.h"
#include "client/udev_rule_installer.h"
#include "platform/app_directory.h"
#include "platform/system_language.h"
#include "ui/app_icon.h"
#include "ui/dialog_template.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"

namespace lumo {
namespace {

constexpr const char* kTabTexts[CLumo_ClientDlg::kTabCount] = {"WIFI", "其它设置", "应用安装",
                                                               "系统升级", "关于"};

}  // namespace

CLumo_ClientDlg::CLumo_ClientDlg(ClientOptions options, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      appDirectory_(options_.appDirectory.empty() ? platform::GetAppDirectory()
                                                  : options_.appDirectory),
      adb_(appDirectory_, options_.pause),
      watcher_(std::make_unique<UsbPresenceWatcher>()),
      checker_(adb_, options_.channel),
      doctor_(std::make_unique<HeadsetDoctorThread>(checker_, options_.pause, appDirectory_,
                                                    options_.recheckInterval, *this)),
      textLanguage_(options_.textLanguage >= 0
                        ? options_.textLanguage
                        : platform::TextLanguageIndex(platform::GetSystemDefaultLangID())) {
    OnInitDialog();
}

CLumo_ClientDlg::~CLumo_ClientDlg() {
    closing_ = true;
    // The doctor first: its check ends at once, and an arrival waiting for its preparation
    // lock goes on. A preparation in progress may wait for this thread: serve it (its window
    // calls now do nothing) until the watcher has ended.
    doctor_->RequestStop();
    watcher_->RequestStop();
    while (!watcher_->HasEnded()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    watcher_->Stop();
    while (!doctor_->HasEnded()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    doctor_->Stop();
}

void CLumo_ClientDlg::StopDeviceWatcher() {
    closing_ = true;
    ui::ShutdownGuiCalls();
    doctor_->RequestStop();
    watcher_->Stop();
    doctor_->Stop();
}

void CLumo_ClientDlg::ShowAdbFailure(const char* text) {
    if (closing_.load()) return;
    ui::ShowMessage(this, QString::fromUtf8(text), QString::fromUtf8(kProductName));
}

void CLumo_ClientDlg::ApplyConnectionState(bool connected) {
    ApplyConnectionStateSince(connected, std::nullopt);
}

bool CLumo_ClientDlg::ApplyConnectionStateSince(bool connected,
                                                std::optional<uint64_t> onlyIfUnchangedSince) {
    {
        std::lock_guard lock(stateMutex_);
        if (onlyIfUnchangedSince && *onlyIfUnchangedSince != stateChanges_) return false;
        ++stateChanges_;
        deviceConnected = connected;
    }
    ui::RunOnGuiThread([this, connected] {
        if (closing_.load()) return;
        SetTitle(connected);
        for (CConnectionListener* listener : listeners_) listener->OnConnectionChanged(connected);
    });
    return true;
}

uint64_t CLumo_ClientDlg::StateChanges() {
    std::lock_guard lock(stateMutex_);
    return stateChanges_;
}

void CLumo_ClientDlg::OnDiagnosis(const Diagnosis& diagnosis, std::optional<uint64_t> changesAtStart) {
    // A check that began before the headset was pulled out says nothing of it any more.
    const bool stale = !headsetOnUsb_.load() && diagnosis.health != HeadsetHealth::NoHeadset;
    ++diagnosesReceived_;
    if (stale) return;
    // Connected means reachable: only a preparation the doctor found ready connects, and a
    // headset found unusable is no longer shown connected.
    if (diagnosis.health == HeadsetHealth::Ready) {
        if (changesAtStart) ApplyConnectionStateSince(true, changesAtStart);
    } else if (deviceConnected.load()) {
        ApplyConnectionState(false);
    }
    ui::RunOnGuiThread([this, diagnosis] {
        if (!closing_.load()) ShowDiagnosis(diagnosis);
    });
}

void CLumo_ClientDlg::PrepareConnection() {
    const bool present = ProbeHeadset();
    headsetOnUsb_ = present;
    doctor_->SetOnUsb(present);
    doctor_->Start();
    watcher_->Start(this);
    // Connected only once the doctor has found the prepared headset reachable.
    SetTitle(false);
    if (!present) {
        ShowDiagnosis(Diagnosis{HeadsetHealth::NoHeadset, options_.channel.port, std::nullopt});
        return;
    }
    const uint64_t changesBefore = StateChanges();
    if (!adb_.RestartHeadsetService()) {
        // A headset adb may not use yet refuses the shell: the doctor says why, no box.
        if (!ChangesBySelf(checker_.CheckAdb(true).health)) ShowAdbFailure("Create adb process failed!");
        // The headset is there but not prepared: the pages must not talk to it. The box
        // waits for the user while USB events are handled; a headset plugged in again
        // meanwhile has been prepared by its arrival, and that newer state stands.
        if (StateChanges() == changesBefore) doctor_->CheckNow();
        return;
    }
    // The forward is waited for (its result tells the doctor what stands in the way), so it
    // runs on the doctor's thread: a hanging adb never holds the window back.
    doctor_->ForwardAndCheck();
}

void CLumo_ClientDlg::OnDeviceChange(DeviceStatus::Event event, const std::string& devicePath) {
    if (!IsHeadsetDevicePath(devicePath)) return;
    if (event == DeviceStatus::Removal) {
        headsetOnUsb_ = false;
        updateSawRemoval_ = true;
        doctor_->SetOnUsb(false);
        ApplyConnectionState(false);
        OnDiagnosis(Diagnosis{HeadsetHealth::NoHeadset, options_.channel.port, std::nullopt}, std::nullopt);
        return;
    }
    headsetOnUsb_ = true;
    doctor_->SetOnUsb(true);
    if (options_.pause) {
        options_.pause(kArrivalPause);
    } else {
        std::this_thread::sleep_for(kArrivalPause);
    }
    std::lock_guard preparation(doctor_->PreparationMutex());
    const uint64_t changesBefore = StateChanges();
    Diagnosis diagnosis;
    bool stepsRan = false;
    if (!adb_.RestartHeadsetService()) {
        diagnosis = checker_.CheckAdb(true);
        // A headset adb may not use yet refuses the shell: the status line says why and what
        // to do, and the client goes on by itself once it can.
        if (!ChangesBySelf(diagnosis.health)) ShowAdbFailure("Create adb server restart process failed!");
    } else if (const AdbBridge::Result forward = adb_.Forward(); !forward.started) {
        ShowAdbFailure("Create adb forward process failed!");
    } else {
        stepsRan = true;
        diagnosis = options_.checkReachable ? checker_.CheckAfterPreparation(true, forward)
                                            : Diagnosis{HeadsetHealth::Ready, options_.channel.port, std::nullopt};
    }
    if (!stepsRan && diagnosis.health == HeadsetHealth::NoHeadset) diagnosis = checker_.CheckAdb(true);
    // A failed adb step never connects, whatever adb lists: the service was not restarted.
    if (!stepsRan && diagnosis.health == HeadsetHealth::Ready) diagnosis.health = HeadsetHealth::ServiceSilent;
    OnDiagnosis(diagnosis, changesBefore);
    doctor_->Follow(diagnosis);
}

std::vector<std::string> CLumo_ClientDlg::RuleFolders() const {
    return options_.udevRuleFolders ? *options_.udevRuleFolders : UdevRuleFolders();
}

std::string CLumo_ClientDlg::Pkexec() const { return options_.pkexec ? *options_.pkexec : FindPkexec(); }

void CLumo_ClientDlg::BuildStatusBar() {
    // Below the tabs, as wide as they are; the window grows by its height.
    const ui::DialogUnits units(ui::DialogFont());
    const QRect tabs = tabControl_->geometry();
    const int top = tabs.bottom() + units.Y(4);
    statusBar_ = new ConnectionStatusBar(textLanguage_, this);
    statusBar_->setGeometry(tabs.left(), top, tabs.width(), units.Y(kStatusBarHeight));
    setFixedSize(width(), top + statusBar_->height() + units.Y(4));
    connect(statusBar_, &ConnectionStatusBar::CheckAgainClicked, this, [this] {
        statusBar_->ShowChecking();
        doctor_->CheckNow();
    });
    connect(statusBar_, &ConnectionStatusBar::InstallRuleClicked, this, &CLumo_ClientDlg::OnInstallRule);
    statusBar_->ShowChecking();
}

void CLumo_ClientDlg::ShowDiagnosis(const Diagnosis& diagnosis) {
    if (statusBar_ == nullptr) {
        pendingDiagnosis_ = diagnosis;  // the tabs are still being built
        return;
    }
    const bool offerRule = diagnosis.health == HeadsetHealth::NoPermission &&
                           !UdevRuleInstalled(RuleFolders()) && !Pkexec().empty();
    statusBar_->ShowDiagnosis(diagnosis, offerRule);
    // The headset is back after an update: what does it run now? The about page shows it too.
    if (diagnosis.health == HeadsetHealth::Ready && updateFrom_ && updateSawRemoval_.load() &&
        deviceConnected.load()) {
        aboutPage_->QuerySystemInfo();
        const QString now = aboutPage_->StoredSystemVersion();
        if (!now.isEmpty()) {
            statusBar_->ShowText(QString::fromStdString(
                UpdateResultText(updateFrom_->toStdString(), now.toStdString(), textLanguage_)));
            updateFrom_.reset();
        }
    }
}

void CLumo_ClientDlg::OnInstallRule() {
    statusBar_->InstallRuleButton()->setEnabled(false);
    const std::string pkexec = Pkexec();
    const int language = textLanguage_;
    QPointer<CLumo_ClientDlg> window(this);
    // pkexec waits for the administrator's password: never on the GUI thread.
    std::thread([window, pkexec, language] {
        const bool installed = InstallUdevRule(pkexec);
        ui::RunOnGuiThread([&] {
            CLumo_ClientDlg* dialog = window.data();
            if (dialog == nullptr || dialog->closing_.load()) return;
            dialog->statusBar_->InstallRuleButton()->setEnabled(true);
            dialog->statusBar_->ShowText(QString::fromStdString(
                installed ? RuleInstalledText(language) : RuleNotInstalledText(language)));
            if (installed) dialog->doctor_->CheckNow();
        });
    }).detach();
}

QString CLumo_ClientDlg::TitleFor(bool connected) {
    return QString::asprintf(connected ? "%s配置窗口 - 已连接" : "%s配置窗口 - 未连接",
                             kProductName);
}

void CLumo_ClientDlg::SetTitle(bool connected) { setWindowTitle(TitleFor(connected)); }

bool CLumo_ClientDlg::OnInitDialog() {
    const ui::DialogTemplate& layout = MainWindowTemplate();
    ui::BuildDialog(this, layout);
    setFixedSize(size());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(ui::ApplicationIcon());

    PrepareConnection();

    tabControl_ = ui::Control<QTabWidget>(this, ids::kTabControl);
    // Fixed-width tabs: every tab as wide as the widest caption needs.
    int widest = 0;
    for (const char* text : kTabTexts) {
        widest = std::max(widest,
                          tabControl_->fontMetrics().horizontalAdvance(QString::fromUtf8(text)));
    }
    tabControl_->setStyleSheet(QStringLiteral("QTabBar::tab { width: %1px; }").arg(widest + 24));

    auto* parent = tabControl_;
    wifiPage_ = new CWifiSettingPage(*this, parent);
    listeners_.push_back(wifiPage_);
    volumePage_ = new CVolumePage(*this, parent);
    listeners_.push_back(volumePage_);
    sysUpdatePage_ = new CSysUpdateSettingPage(*this, parent);
    listeners_.push_back(sysUpdatePage_);
    apkPage_ = new CApkInstalPage(*this, parent);
    listeners_.push_back(apkPage_);
    aboutPage_ = new CAboutPage(*this, parent);
    listeners_.push_back(aboutPage_);

    pagesByTab_ = {wifiPage_, volumePage_, apkPage_, sysUpdatePage_, aboutPage_};
    // The tab widget lays every page into its display area and shows the selected one.
    for (int i = 0; i < kTabCount; ++i) {
        pagesByTab_[static_cast<size_t>(i)]->setAccessibleName(QString::fromUtf8(kTabTexts[i]));
        tabControl_->addTab(pagesByTab_[static_cast<size_t>(i)], QString::fromUtf8(kTabTexts[i]));
    }
    tabControl_->setCurrentIndex(0);
    tabControl_->tabBar()->setFocus();
    BuildStatusBar();
    if (pendingDiagnosis_) ShowDiagnosis(*pendingDiagnosis_);
    return true;
}

QString CLumo_ClientDlg::GetSystemVersion() { return aboutPage_->GetSystemVersion(); }

void CLumo_ClientDlg::OnUpdaterStarting(const QString& versionBefore) {
    const QString before = versionBefore.isEmpty() ? aboutPage_->StoredSystemVersion() : versionBefore;
    if (before.isEmpty()) return;  // nothing to compare the headset's answer with
    updateFrom_ = before;
    updateSawRemoval_ = false;
}

void CLumo_ClientDlg::OnUpdaterFinished(bool installed) {
    if (!installed) updateFrom_.reset();
}

void CLumo_ClientDlg::keyPressEvent(QKeyEvent* event) {
    // Reached only when no page took the key, that is from the tab strip: Enter is OK and
    // Esc is Cancel, and both end the window.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            accept();
            return;
        }
        if (event->key() == Qt::Key_Escape) {
            reject();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

}  // namespace lumo
