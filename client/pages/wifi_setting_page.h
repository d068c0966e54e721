#pragma once

#include <QString>
#include <optional>
#include <string>

#include "client/pages/lumo_wifi_confirm_dialog.h"
#include "client/pages/page_dialog.h"
#include "device_link/message_index.h"
#include "device_link/wifi_networks.h"

class QMenu;
class QPushButton;
class QSlider;
class QTreeWidget;
class QTreeWidgetItem;

namespace lumo {

// The "WIFI" tab: the headset's Wi-Fi networks, the radio switch and the refresh button;
// joining a network by double-click and forgetting one through the context menu.
class CWifiSettingPage : public CPageDialog {
    Q_OBJECT
  public:
    // Texts of the state columns; a row's state is read back from them.
    static constexpr const char* kSaved = QT_TRANSLATE_NOOP("WifiPage", "已保存");
    static constexpr const char* kNotSaved = QT_TRANSLATE_NOOP("WifiPage", "未保存");
    static constexpr const char* kConnected = QT_TRANSLATE_NOOP("WifiPage", "已连接");
    static constexpr const char* kNotConnected = QT_TRANSLATE_NOOP("WifiPage", "未连接");
    // A text of this page (marked under "WifiPage", or the signal words) as shown.
    static QString ScreenText(const char* text);

    CWifiSettingPage(PageHost& host, QWidget* parent);

    void OnConnectionChanged(bool connected) override;

    // Asks the headset whether its radio is on; `wifiEnabled` takes the answer.
    void QueryWifiState();
    // Switches the radio on or off; a refusal is shown.
    void SetWifiPower(bool on);
    // Starts the refresh of the network list on a worker thread and returns at once.
    void StartRefresh();

    // Join and forget (the double-click, the context menu and its command).
    void OnNetworkDoubleClicked(QTreeWidgetItem* item);
    void OnNetworkContextMenu();
    void OnForgetNetwork();
    void JoinNetwork(const QString& ssid, const QString& password);
    void ForgetNetwork(const QString& ssid);

    CLumoWifiConfirmDialog& PasswordDialog() { return passwordDialog_; }
    QMenu* ForgetMenu() const { return forgetMenu_; }

    // The headset's radio state as last reported.
    bool wifiEnabled = false;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void OnSwitchEndOfTracking();
    // The refresh itself, on the worker thread. True when the list was filled.
    static bool RefreshNetworkList(PageWorkerLink& link, device_link::ChannelSettings settings);
    void BeginRefresh();
    void FinishRefresh(const std::vector<ScanEntry>& networks);
    // The row of the list's selection mark (the row that last took the selection), or null.
    QTreeWidgetItem* SelectionMarkRow() const;
    void SendNetworkRequest(const device_link::RequestKind& kind, const QString& ssid,
                            const std::string* password, const char* failureText);

    QTreeWidget* networkList_;
    CLumoWifiConfirmDialog passwordDialog_;
    QSlider* wifiSwitch_;
    QPushButton* refreshButton_;
    QMenu* forgetMenu_;
    // What the last connection change said; none before the first.
    std::optional<bool> lastConnection_;
};

}  // namespace lumo
