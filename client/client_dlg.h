#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <atomic>
#include <vector>

#include "client/connection_listener.h"
#include "client/device_link/device_channel.h"
#include "client/page_host.h"

class QTabWidget;

namespace lumo {

class CPageDialog;
class CWifiSettingPage;
class CVolumePage;
class CSysUpdateSettingPage;
class CApkInstalPage;
class CAboutPage;

// What the client is started with; tests point the pages at their own simulated headset.
struct ClientOptions {
    device_link::ChannelSettings channel;
};

// The client's main window: the five settings tabs, the connection title and the flag
// every page reads before it talks to the headset.
class CLumo_ClientDlg : public QDialog, public PageHost {
    Q_OBJECT
public:
    static constexpr int kTabCount = 5;

    explicit CLumo_ClientDlg(ClientOptions options = {}, QWidget* parent = nullptr);
    ~CLumo_ClientDlg() override;

    // True while the headset is present and prepared. Written by the connection handling
    // (possibly on the USB watcher's thread), read by the pages on the GUI thread.
    std::atomic<bool> deviceConnected{false};

    // The headset's system version as the about page holds it (asking the headset first
    // when it has none).
    QString GetSystemVersion();

    bool IsDeviceConnected() const override { return deviceConnected.load(); }
    const device_link::ChannelSettings& DeviceChannelSettings() const override {
        return options_.channel;
    }

    QTabWidget* TabControl() const { return tabControl_; }
    CPageDialog* PageByTab(int index) const { return pagesByTab_.at(static_cast<size_t>(index)); }
    const std::vector<CConnectionListener*>& Listeners() const { return listeners_; }
    CAboutPage* AboutPage() const { return aboutPage_; }

    static QString TitleFor(bool connected);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool OnInitDialog();
    void SetTitle(bool connected);
    void OnTabSelChange();

    ClientOptions options_;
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
