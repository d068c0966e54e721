#pragma once

#include "client/pages/page_dialog.h"

class QPushButton;
class QSlider;
class QTreeWidget;

namespace lumo {

// The "WIFI" tab: the headset's Wi-Fi networks, the radio switch and the refresh button.
class CWifiSettingPage : public CPageDialog {
    Q_OBJECT
public:
    CWifiSettingPage(PageHost& host, QWidget* parent);

    void OnConnectionChanged(bool connected) override;

    // The headset's radio state as last reported.
    bool wifiEnabled = false;

private:
    QTreeWidget* networkList_;
    QSlider* wifiSwitch_;
    QPushButton* refreshButton_;
};

}  // namespace lumo
