#include "client/client_dlg.h"

#include <QCoreApplication>
#include <QKeyEvent>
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
#include "platform/app_directory.h"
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
      watcher_(std::make_unique<UsbPresenceWatcher>()) {
    OnInitDialog();
}

CLumo_ClientDlg::~CLumo_ClientDlg() {
    closing_ = true;
    // A preparation in progress may wait for this thread: serve it (its window calls now do
    // nothing) until the watcher has ended.
    watcher_->RequestStop();
    while (!watcher_->HasEnded()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    watcher_->Stop();
}

void CLumo_ClientDlg::StopDeviceWatcher() {
    closing_ = true;
    ui::ShutdownGuiCalls();
    watcher_->Stop();
}

void CLumo_ClientDlg::ShowAdbFailure(const char* text) {
    if (closing_.load()) return;
    ui::ShowMessage(this, QString::fromUtf8(text), QString::fromUtf8(kProductName));
}

void CLumo_ClientDlg::ApplyConnectionState(bool connected) {
    {
        std::lock_guard lock(stateMutex_);
        ++stateChanges_;
        deviceConnected = connected;
    }
    ui::RunOnGuiThread([this, connected] {
        if (closing_.load()) return;
        SetTitle(connected);
        for (CConnectionListener* listener : listeners_) listener->OnConnectionChanged(connected);
    });
}

uint64_t CLumo_ClientDlg::StateChanges() {
    std::lock_guard lock(stateMutex_);
    return stateChanges_;
}

void CLumo_ClientDlg::PrepareConnection() {
    if (ProbeHeadset()) deviceConnected = true;
    watcher_->Start(this);
    if (!deviceConnected.load()) {
        SetTitle(false);
        return;
    }
    SetTitle(true);
    const uint64_t changesBefore = StateChanges();
    if (!adb_.RestartHeadsetService()) {
        ShowAdbFailure("Create adb process failed!");
        // The headset is there but not prepared: the pages must not talk to it. The box
        // waits for the user while USB events are handled; a headset plugged in again
        // meanwhile has been prepared by its arrival, and that newer state stands.
        std::lock_guard lock(stateMutex_);
        if (stateChanges_ != changesBefore) return;
        deviceConnected = false;
        SetTitle(false);
        return;
    }
    adb_.Forward();
}

void CLumo_ClientDlg::OnDeviceChange(DeviceStatus::Event event, const std::string& devicePath) {
    if (!IsHeadsetDevicePath(devicePath)) return;
    if (event == DeviceStatus::Removal) {
        ApplyConnectionState(false);
        return;
    }
    if (options_.pause) {
        options_.pause(kArrivalPause);
    } else {
        std::this_thread::sleep_for(kArrivalPause);
    }
    if (!adb_.RestartHeadsetService()) {
        ShowAdbFailure("Create adb server restart process failed!");
        return;
    }
    if (!adb_.Forward()) {
        ShowAdbFailure("Create adb forward process failed!");
        return;
    }
    ApplyConnectionState(true);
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
    return true;
}

QString CLumo_ClientDlg::GetSystemVersion() { return aboutPage_->GetSystemVersion(); }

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
