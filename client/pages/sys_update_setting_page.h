#pragma once

#include <QString>
#include <string>

#include "client/pages/page_dialog.h"
#include "client/updater_launch.h"

namespace lumo {

// The "系统升级" tab: starts the flash updater or the OTA updater beside the client and
// waits, with the window taking no input, until it has ended.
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
    // an empty one gives the program's path as its only argument) and returns once it has
    // ended, without a time limit. Meanwhile the client's window takes no input at all (the
    // updater's window stands in for a modal child of it), but its event loop turns: it keeps
    // painting and answering the desktop, and connection changes show as they happen. The
    // host is told of the start (the headset ran `versionBefore`) before the updater runs,
    // and of its end with whether it says it installed an update (exit status 0).
    // True once it has run. False, with nothing touched, when the page went or the
    // application quit while the updater ran; the updater then runs on by itself.
    bool LaunchUpdater(const std::string& path, const std::string& commandLine,
                       const QString& versionBefore);
};

}  // namespace lumo
