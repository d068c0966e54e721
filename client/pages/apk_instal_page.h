#pragma once

#include "client/pages/page_dialog.h"

namespace lumo {

// The "应用安装" tab: picks an Android package and installs it on the headset through adb.
class CApkInstalPage : public CPageDialog {
    Q_OBJECT
public:
    CApkInstalPage(PageHost& host, QWidget* parent);

    void OnConnectionChanged(bool connected) override;
};

}  // namespace lumo
