#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "client/connection_listener.h"
#include "client/connection_status_bar.h"
#include "device_link/connection_doctor.h"
#include "client/headset_doctor.h"
#include "device_link/adb_bridge.h"
#include "device_link/device_channel.h"
#include "device_link/usb_presence_watcher.h"
#include "client/page_host.h"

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
    std::string appDirectory;                             // empty: the program's folder
    std::function<void(std::chrono::milliseconds)> pause; // null: really wait
    // How often the headset is looked at again while it waits for the user.
    std::chrono::milliseconds recheckInterval{2000};
    int textLanguage = -1;                      // the status line's; -1: the system's
    std::optional<std::vector<std::string>> udevRuleFolders;  // none: udev's own
    std::optional<std::string> pkexec;          // none: found in PATH; "": there is none
    // False: an arrival's adb steps alone connect, unchecked, as the client once did; kept
    // only to measure what the check costs.
    bool checkReachable = true;
};

// The client's main window: the five settings tabs, the connection title and the flag
// every page reads before it talks to the headset. It follows the headset: found at
// start-up, or plugged in later and prepared through adb, or pulled out.
class CLumo_ClientDlg : public QDialog,
                        public PageHost,
                        public DeviceStatus::Notifier,
                        public DoctorListener {
    Q_OBJECT
public:
    static constexpr int kTabCount = 5;
    // Before the service restart the headset's adb daemon needs time to come up.
    static constexpr std::chrono::milliseconds kArrivalPause{3000};

    explicit CLumo_ClientDlg(ClientOptions options = {}, QWidget* parent = nullptr);
    // Stops the USB watcher if StopDeviceWatcher() has not.
    ~CLumo_ClientDlg() override;

    // The USB watcher's report, on its thread: the headset's arrival prepares it through
    // adb and then marks the client connected; its removal marks it not connected at once.
    // Other devices change nothing.
    void OnDeviceChange(DeviceStatus::Event event, const std::string& devicePath) override;

    // Called once the modal run has ended: no window call from another thread is carried
    // out any more, and the watcher is stopped after any preparation in progress.
    void StopDeviceWatcher();

    // True while the headset is present and prepared. Written by the connection handling
    // (possibly on the USB watcher's thread), read by the pages on the GUI thread.
    std::atomic<bool> deviceConnected{false};

    // The headset's system version as the about page holds it (asking the headset first
    // when it has none).
    QString GetSystemVersion() override;
    void OnUpdaterStarting(const QString& versionBefore) override;
    void OnUpdaterFinished(bool installed) override;

    bool IsDeviceConnected() const override { return deviceConnected.load(); }
    uint64_t ConnectionChanges() override { return StateChanges(); }
    void OnDiagnosis(const Diagnosis& diagnosis, std::optional<uint64_t> changesAtStart) override;
    ConnectionStatusBar* StatusBar() const { return statusBar_; }
    // How many diagnoses have reached the window, shown or passed over as stale.
    uint64_t DiagnosesReceived() const { return diagnosesReceived_.load(); }
    const device_link::ChannelSettings& DeviceChannelSettings() const override {
        return options_.channel;
    }
    const AdbBridge& Adb() const override { return adb_; }
    std::string AppDirectory() const override { return appDirectory_; }

    QTabWidget* TabControl() const { return tabControl_; }
    CPageDialog* PageByTab(int index) const { return pagesByTab_.at(static_cast<size_t>(index)); }
    const std::vector<CConnectionListener*>& Listeners() const { return listeners_; }
    std::vector<CConnectionListener*>& Listeners() { return listeners_; }
    const UsbPresenceWatcher& Watcher() const { return *watcher_; }
    CAboutPage* AboutPage() const { return aboutPage_; }

    static QString TitleFor(bool connected);
    // What an arrival or removal ends with; the screenshots use it to show the connected
    // window. Any thread.
    void SetConnectionState(bool connected) { ApplyConnectionState(connected); }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool OnInitDialog();
    void PrepareConnection();
    void SetTitle(bool connected);
    // Flag, title and every listener in list order; the window part on the GUI thread.
    void ApplyConnectionState(bool connected);
    void ShowAdbFailure(const char* text);
    uint64_t StateChanges();
    // Applies the state unless `onlyIfUnchangedSince` is given and another state has been
    // applied since then. True if it was applied.
    bool ApplyConnectionStateSince(bool connected, std::optional<uint64_t> onlyIfUnchangedSince);
    // The status line and its buttons, below the tabs.
    void BuildStatusBar();
    void ShowDiagnosis(const Diagnosis& diagnosis);
    void OnInstallRule();
    std::vector<std::string> RuleFolders() const;
    std::string Pkexec() const;

    ClientOptions options_;
    std::string appDirectory_;
    AdbBridge adb_;
    std::unique_ptr<UsbPresenceWatcher> watcher_;
    ConnectionDoctor checker_;
    std::unique_ptr<HeadsetDoctorThread> doctor_;
    ConnectionStatusBar* statusBar_ = nullptr;
    std::optional<Diagnosis> pendingDiagnosis_;
    // Whether the headset is on USB, as the last probe, arrival or removal said.
    std::atomic<bool> headsetOnUsb_{false};
    std::atomic<uint64_t> diagnosesReceived_{0};
    // An update started from the system update tab has run while the headset ran this
    // version; confirmed (GUI thread) once the headset has gone and come back ready.
    std::optional<QString> updateFrom_;
    std::atomic<bool> updateSawRemoval_{false};
    static constexpr int kStatusBarHeight = 30;  // dialog units: three lines of text
    int textLanguage_ = 2;
    // Set while the window is being destroyed: calls still queued for it do nothing.
    std::atomic<bool> closing_{false};
    // Counts the connection states applied by arrivals and removals, so that start-up never
    // overwrites one that came while it waited.
    std::mutex stateMutex_;
    uint64_t stateChanges_ = 0;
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
