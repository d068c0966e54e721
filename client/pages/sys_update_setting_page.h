#pragma once

#include <QString>
#include <string>

#include "client/updater_launch.h"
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

    void OnFlashUpdate();
    void OnOtaUpdate();

    // Starts the updater at `path` with `commandLine` (split as Windows programs split it;
    // an empty one gives the program's path as its only argument) and waits, without a
    // time limit, until it has ended. The window does not react meanwhile. The host is told
    // of the start (the headset ran `versionBefore`) and of the end. True once it has run.
    bool LaunchUpdater(const std::string& path, const std::string& commandLine, const QString& versionBefore);
};

}  // namespace lumo
