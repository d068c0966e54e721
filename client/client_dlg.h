#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/connection_listener.h"
#include "client/connection_status_bar.h"
#include "client/page_host.h"
#include "device_link/adb_bridge.h"
#include "device_link/device_channel.h"
#include "device_link/headset_connection.h"
#include "device_link/usb_presence_watcher.h"
#include "platform/system_language.h"

class QTabWidget;

namespace lumo {

class CPageDialog;
class CWifiSettingPage;
class CVolumePage;
class CSysUpdateSettingPage;
class CApkInstalPage;
class CAboutPage;

// What the client is started with; tests point the pages at their own simulated headset,
// the adb steps at a fake adb, and replace the waits.
struct ClientOptions {
    device_link::ChannelSettings channel;
    std::string appDirectory;                              // empty: the program's folder
    std::function<void(std::chrono::milliseconds)> pause;  // null: really wait
    // How often the headset is looked at again while it waits for the user.
    std::chrono::milliseconds recheckInterval{2000};
    std::optional<std::vector<std::string>> udevRuleFolders;  // none: udev's own
    std::optional<std::string> pkexec;  // none: found in PATH; "": there is none
    std::function<bool()> probe;        // whether the headset is on USB; null: ProbeHeadset
    // Where headsets switched to Wi-Fi are remembered; empty: the user's configuration.
    std::string rememberedPath;
};

// The client's main window: the five settings tabs, the connection title and the flag
// every page reads before it talks to the headset. It renders what the headset's connection
// (HeadsetConnection, on a thread of its own) publishes, and sends it what it sees: USB
// arrivals and removals, "check again", requests that found the service gone, updaters.
namespace test {
class ListenerSpy;
}
namespace test_hooks {
class WindowAccess;
}

class CLumo_ClientDlg : public QDialog,
                        public PageHost,
                        public DeviceStatus::Notifier,
                        public ConnectionObserver {
    Q_OBJECT
  public:
    static constexpr int kTabCount = 5;

    explicit CLumo_ClientDlg(ClientOptions options = {}, QWidget* parent = nullptr);
    // Stops the USB watcher and the connection if StopDeviceWatcher() has not.
    ~CLumo_ClientDlg() override;

    // The USB watcher's report, on its thread: the headset's arrival and removal go to the
    // connection, which prepares it or lets it go. Other devices change nothing.
    void OnDeviceChange(DeviceStatus::Event event, const std::string& devicePath) override;

    // Called once the modal run has ended: stops the watcher and the connection.
    void StopDeviceWatcher();

    // True while the headset is present, prepared and answering. Written on the GUI thread
    // with the title, read by the pages.
    std::atomic<bool> deviceConnected{false};

    // The headset's system version as the about page holds it (asking the headset first
    // when it has none).
    QString GetSystemVersion() override;
    void OnUpdaterStarting(const QString& versionBefore) override;
    void OnUpdaterFinished(bool installed) override;
    void OnServiceUnreachable() override;

    bool IsDeviceConnected() const override { return deviceConnected.load(); }
    const device_link::ChannelSettings& DeviceChannelSettings() const override {
        return options_.channel;
    }
    const AdbBridge& Adb() const override { return adb_; }
    std::string AppDirectory() const override { return appDirectory_; }

    ConnectionStatusBar* StatusBar() const { return statusBar_; }
    QTabWidget* TabControl() const { return tabControl_; }
    CPageDialog* PageByTab(int index) const { return pagesByTab_.at(static_cast<size_t>(index)); }
    const std::vector<CConnectionListener*>& Listeners() const { return listeners_; }
    const UsbPresenceWatcher& Watcher() const { return *watcher_; }
    CAboutPage* AboutPage() const { return aboutPage_; }
    // The state shown now (GUI thread).
    const ConnectionState& ShownState() const { return shown_; }

    static QString TitleFor(bool connected);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // Tests stand a recorder between the window and its pages; the screenshots show states
    // without a headset.
    friend class test::ListenerSpy;
    friend class test_hooks::WindowAccess;

    // ConnectionObserver, on the connection's thread: posted to the GUI thread.
    void OnConnectionState(const ConnectionState& state, bool notify) override;
    void OnConnectionBox(const std::string& text) override;

    bool OnInitDialog();
    void SetTitle(bool connected);
    // Flag, title, status line and (when `notify`) every listener in list order.
    void Render(const ConnectionState& state, bool notify);
    void Apply(const ConnectionState& state, bool notify);
    void RenderStatusLine();
    // The status line and its buttons, below the tabs.
    void BuildStatusBar();
    void OnInstallRule();
    std::vector<std::string> RuleFolders() const;
    std::string Pkexec() const;

    ClientOptions options_;
    std::string appDirectory_;
    // The pages' adb (the package install); the connection has its own.
    AdbBridge adb_;
    std::unique_ptr<UsbPresenceWatcher> watcher_;
    std::unique_ptr<HeadsetConnection> connection_;
    ConnectionStatusBar* statusBar_ = nullptr;
    ConnectionState shown_;
    bool rendering_ = false;
    std::deque<std::pair<ConnectionState, bool>> queuedStates_;
    static constexpr int kStatusBarHeight = 30;  // dialog units: three lines of text
    // Set while the window is being destroyed: calls still queued for it do nothing.
    std::atomic<bool> closing_{false};
    QTabWidget* tabControl_ = nullptr;
    std::array<CPageDialog*, kTabCount> pagesByTab_{};
    CWifiSettingPage* wifiPage_ = nullptr;
    CVolumePage* volumePage_ = nullptr;
    CSysUpdateSettingPage* sysUpdatePage_ = nullptr;
    CApkInstalPage* apkPage_ = nullptr;
    CAboutPage* aboutPage_ = nullptr;
    std::vector<CConnectionListener*> listeners_;
};

}  // namespace lumo
