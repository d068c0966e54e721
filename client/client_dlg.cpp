#include "client/client_dlg.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <thread>

#include "client/pages/about_page.h"
#include "client/pages/apk_instal_page.h"
#include "client/pages/page_templates.h"
#include "client/pages/sys_update_setting_page.h"
#include "client/pages/volume_page.h"
#include "client/pages/wifi_setting_page.h"
#include "client/product.h"
#include "client/udev_rule_installer.h"
#include "device_link/doctor_texts.h"
#include "platform/app_directory.h"
#include "platform/system_language.h"
#include "ui/app_icon.h"
#include "ui/dialog_template.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "ui/translation.h"

namespace lumo {
namespace {

constexpr const char* kTabTexts[CLumo_ClientDlg::kTabCount] = {
    QT_TRANSLATE_NOOP("ClientWindow", "WIFI"), QT_TRANSLATE_NOOP("ClientWindow", "其它设置"),
    QT_TRANSLATE_NOOP("ClientWindow", "应用安装"), QT_TRANSLATE_NOOP("ClientWindow", "系统升级"),
    QT_TRANSLATE_NOOP("ClientWindow", "关于")};

QString TabText(int tab) {
    return ui::Translated("ClientWindow", kTabTexts[tab]);
}

}  // namespace

CLumo_ClientDlg::CLumo_ClientDlg(ClientOptions options, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      appDirectory_(options_.appDirectory.empty() ? platform::GetAppDirectory()
                                                  : options_.appDirectory),
      adb_(appDirectory_),
      watcher_(std::make_unique<UsbPresenceWatcher>()),
      connection_(std::make_unique<HeadsetConnection>(
          ConnectionSettings{appDirectory_, options_.channel, options_.pause,
                             options_.recheckInterval, options_.probe, options_.rememberedPath},
          *this)) {
    OnInitDialog();
}

CLumo_ClientDlg::~CLumo_ClientDlg() {
    StopDeviceWatcher();
}

void CLumo_ClientDlg::StopDeviceWatcher() {
    closing_ = true;
    // Neither waits for this thread: the watcher only hands events on, and the connection
    // posts what it shows.
    watcher_->Stop();
    connection_->Stop();
}

void CLumo_ClientDlg::OnDeviceChange(DeviceStatus::Event event, const std::string& devicePath) {
    if (!IsHeadsetDevicePath(devicePath)) return;
    if (event == DeviceStatus::Removal) {
        connection_->Removal();
    } else {
        connection_->Arrival();
    }
}

void CLumo_ClientDlg::OnConnectionState(const ConnectionState& state, bool notify) {
    QMetaObject::invokeMethod(
        this, [this, state, notify] { Render(state, notify); }, Qt::QueuedConnection);
}

void CLumo_ClientDlg::OnConnectionBox(const std::string& text) {
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            // The switch's own boxes are translated; the others have no translation and stand.
            if (!closing_.load())
                ui::ShowMessage(this, QString::fromStdString(StatusLineTranslator()(text.c_str())),
                                QString::fromUtf8(kProductName));
        },
        Qt::QueuedConnection);
}

void CLumo_ClientDlg::Render(const ConnectionState& state, bool notify) {
    if (closing_.load()) return;
    // A page told of a change may run an event loop (a message box); a newer state arriving
    // meanwhile waits until every page has been told this one, so they hear them in order.
    if (rendering_) {
        queuedStates_.emplace_back(state, notify);
        return;
    }
    rendering_ = true;
    Apply(state, notify);
    while (!queuedStates_.empty() && !closing_.load()) {
        const auto [next, tell] = queuedStates_.front();
        queuedStates_.pop_front();
        Apply(next, tell);
    }
    queuedStates_.clear();
    rendering_ = false;
}

void CLumo_ClientDlg::Apply(const ConnectionState& state, bool notify) {
    const bool newUpdate = state.update && state.update != shown_.update;
    shown_ = state;
    deviceConnected = state.connected;
    SetTitle(state.connected);
    RenderStatusLine();
    if (notify) {
        for (CConnectionListener* listener : listeners_)
            listener->OnConnectionChanged(state.connected);
    }
    // The headset is back after an update: the about page shows what it runs now.
    if (newUpdate && state.connected && aboutPage_ != nullptr) aboutPage_->QuerySystemInfo();
}

void CLumo_ClientDlg::RenderStatusLine() {
    if (statusBar_ == nullptr) return;  // the tabs are still being built
    const ConnectionState& state = shown_;
    const bool busy = state.activity != ConnectionActivity::Idle;
    bool offerRule = false;
    std::string text;
    if (state.activity == ConnectionActivity::Preparing) {
        text = PreparingText(StatusLineTranslator());
    } else if (state.activity == ConnectionActivity::SwitchingToWifi) {
        text = SwitchingToWifiText(StatusLineTranslator());
    } else if (state.activity == ConnectionActivity::SwitchingToUsb) {
        text = SwitchingToUsbText(StatusLineTranslator());
    } else if (state.activity == ConnectionActivity::Checking) {
        text = CheckingText(StatusLineTranslator());
    } else if (state.connected && state.update) {
        text = UpdateResultText(state.update->before, state.update->after, StatusLineTranslator());
    } else if (state.diagnosis.health == HeadsetHealth::NoPermission &&
               (state.awaitingReplug || UdevRuleInstalled(RuleFolders()))) {
        // adb keeps its refusal until the device is opened afresh.
        text = RuleInstalledText(StatusLineTranslator());
    } else {
        const std::string pkexec = Pkexec();
        offerRule = state.diagnosis.health == HeadsetHealth::NoPermission && !pkexec.empty();
        // Without pkexec the user installs the rule by hand.
        const std::string ruleFile = ShippedUdevRulePath(appDirectory_);
        text = offerRule
                   ? RuleButtonText(StatusLineTranslator())
                   : DiagnosisText(state.diagnosis, StatusLineTranslator(),
                                   ruleFile.empty() ? std::string() : UdevRuleCommands(ruleFile));
    }
    // Said for as long as it is so: the headset's adb listens on the network.
    if (!state.wirelessAddress.empty() && state.activity != ConnectionActivity::SwitchingToUsb)
        text += "\n" + WirelessWarningText(StatusLineTranslator());
    statusBar_->Show(QString::fromStdString(text), busy, offerRule);
    using Offer = ConnectionStatusBar::WirelessOffer;
    statusBar_->OfferWireless(!state.wirelessAddress.empty()   ? Offer::TurnOff
                              : state.connected && state.onUsb ? Offer::TurnOn
                                                               : Offer::None,
                              busy);
}

std::vector<std::string> CLumo_ClientDlg::RuleFolders() const {
    return options_.udevRuleFolders ? *options_.udevRuleFolders : UdevRuleFolders();
}

std::string CLumo_ClientDlg::Pkexec() const {
    return options_.pkexec ? *options_.pkexec : FindPkexec();
}

void CLumo_ClientDlg::BuildStatusBar() {
    // Below the tabs, as wide as they are; the window grows by its height.
    const ui::DialogUnits units(ui::DialogFont());
    const QRect tabs = tabControl_->geometry();
    const int top = tabs.bottom() + units.Y(4);
    statusBar_ = new ConnectionStatusBar(this);
    statusBar_->setGeometry(tabs.left(), top, tabs.width(), units.Y(kStatusBarHeight));
    setFixedSize(width(), top + statusBar_->height() + units.Y(4));
    connect(statusBar_, &ConnectionStatusBar::CheckAgainClicked, this, [this] {
        // Shown at once; the connection's own word follows.
        statusBar_->Show(QString::fromStdString(CheckingText(StatusLineTranslator())), true, false);
        connection_->CheckAgain();
    });
    connect(statusBar_, &ConnectionStatusBar::InstallRuleClicked, this,
            &CLumo_ClientDlg::OnInstallRule);
    connect(statusBar_, &ConnectionStatusBar::WirelessClicked, this, [this](bool on) {
        if (on) {
            connection_->WirelessOn();
        } else {
            connection_->WirelessOff();
        }
    });
    RenderStatusLine();
}

void CLumo_ClientDlg::OnInstallRule() {
    statusBar_->SetRuleInstallRunning(true);
    const std::string pkexec = Pkexec();
    QPointer<CLumo_ClientDlg> window(this);
    // pkexec waits for the administrator's password: never on the GUI thread.
    std::thread([window, pkexec] {
        const bool installed = InstallUdevRule(pkexec);
        ui::RunOnGuiThread([&] {
            CLumo_ClientDlg* dialog = window.data();
            if (dialog == nullptr || dialog->closing_.load()) return;
            dialog->statusBar_->SetRuleInstallRunning(false);
            if (installed) {
                dialog->connection_->RuleInstalled();
                return;
            }
            // Only while adb still refuses the headset: a line that says otherwise (the headset
            // went, or came in by other means) stays, so that it never contradicts the title.
            const ConnectionState& shown = dialog->shown_;
            if (shown.activity == ConnectionActivity::Idle &&
                shown.diagnosis.health == HeadsetHealth::NoPermission) {
                dialog->statusBar_->Show(
                    QString::fromStdString(RuleNotInstalledText(StatusLineTranslator())), false,
                    true);
            }
        });
    }).detach();
}

QString CLumo_ClientDlg::TitleFor(bool connected) {
    // The product's name goes in last, so nothing in it is taken for a place holder.
    QString title = connected ? QCoreApplication::translate("ClientWindow", "%s配置窗口 - 已连接")
                              : QCoreApplication::translate("ClientWindow", "%s配置窗口 - 未连接");
    return title.replace(QStringLiteral("%s"), QString::fromUtf8(kProductName));
}

void CLumo_ClientDlg::SetTitle(bool connected) {
    setWindowTitle(TitleFor(connected));
}

bool CLumo_ClientDlg::OnInitDialog() {
    const ui::DialogTemplate& layout = MainWindowTemplate();
    ui::BuildDialog(this, layout);
    setFixedSize(size());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(ui::ApplicationIcon());

    // Start-up: where the headset is now, then every change from the watcher.
    const bool present = options_.probe ? options_.probe() : ProbeHeadset();
    shown_.onUsb = present;
    if (present) shown_.activity = ConnectionActivity::Preparing;
    connection_->Start(present);
    watcher_->Start(this);
    // Connected only once the headset is prepared and answers.
    SetTitle(false);

    tabControl_ = ui::Control<QTabWidget>(this, ids::kTabControl);
    // Fixed-width tabs: every tab as wide as the widest caption needs.
    int widest = 0;
    for (int i = 0; i < kTabCount; ++i)
        widest = std::max(widest, tabControl_->fontMetrics().horizontalAdvance(TabText(i)));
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
        pagesByTab_[static_cast<size_t>(i)]->setAccessibleName(TabText(i));
        tabControl_->addTab(pagesByTab_[static_cast<size_t>(i)], TabText(i));
    }
    tabControl_->setCurrentIndex(0);
    tabControl_->tabBar()->setFocus();
    BuildStatusBar();
    return true;
}

QString CLumo_ClientDlg::GetSystemVersion() {
    return aboutPage_->GetSystemVersion();
}

void CLumo_ClientDlg::OnUpdaterStarting(const QString& versionBefore) {
    const QString before =
        versionBefore.isEmpty() ? aboutPage_->StoredSystemVersion() : versionBefore;
    // Nothing to compare the headset's answer with: an empty version is not followed.
    connection_->UpdaterStarted(before.toStdString());
}

void CLumo_ClientDlg::OnUpdaterFinished(bool installed) {
    connection_->UpdaterEnded(installed);
}

void CLumo_ClientDlg::OnServiceUnreachable() {
    connection_->ServiceLost();
}

void CLumo_ClientDlg::keyPressEvent(QKeyEvent* event) {
    const bool plain =
        event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QWidget* focus = focusWidget();
    if (statusBar_ != nullptr && focus != nullptr && statusBar_->isAncestorOf(focus)) {
        // Below the tabs Enter presses the button that has the focus, and nothing closes the
        // window.
        if (plain && enter) {
            if (auto* button = qobject_cast<QPushButton*>(focus);
                button != nullptr && button->isEnabled()) {
                button->click();
            }
        }
        event->accept();
        return;
    }
    // Reached only when no page took the key, that is from the tab strip: Enter is OK and
    // Esc is Cancel, and both end the window.
    if (plain) {
        if (enter) {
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
