#pragma once

#include "client/pages/page_dialog.h"

namespace lumo {

// The "应用安装" tab: picks an Android package and installs it on the headset through adb.
class CApkInstalPage : public CPageDialog {
    Q_OBJECT
  public:
    CApkInstalPage(PageHost& host, QWidget* parent);

    void OnConnectionChanged(bool connected) override;

    // The install button: runs the install on a worker thread and returns at once.
    void OnInstall();

  private:
    // The install run, on the worker thread. True when it reached its result message or
    // the empty-path message.
    static bool InstallPackage(PageWorkerLink& link, const AdbBridge& adb);
    // Disables the path and the button and shows the wait cursor.
    void BeginInstall();
    // Ends the wait cursor, and enables the path and the button again if asked.
    void EndInstall(bool enableControls);
};

}  // namespace lumo
