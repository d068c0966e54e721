#pragma once

#include "client/pages/page_dialog.h"

namespace lumo {

// The "系统升级" tab: starts the flash updater or the OTA updater beside the client.
class CSysUpdateSettingPage : public CPageDialog {
    Q_OBJECT
public:
    CSysUpdateSettingPage(PageHost& host, QWidget* parent);

    // The OTA update needs the headset's version, so it follows the connection; the flash
    // update works with the headset in its flashing mode and is never disabled.
    void OnConnectionChanged(bool connected) override;
};

}  // namespace lumo
