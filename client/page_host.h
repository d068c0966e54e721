#pragma once

#include <QString>
#include <string>

#include "device_link/adb_bridge.h"
#include "device_link/device_channel.h"

namespace lumo {

// What a settings page needs from the main window: the connection flag, where the headset's
// forwarded control service is reached, the adb tool, the program folder (ending in '/')
// and the headset's system version as the about page holds it.
class PageHost {
  public:
    virtual ~PageHost() = default;
    virtual bool IsDeviceConnected() const = 0;
    virtual const device_link::ChannelSettings& DeviceChannelSettings() const = 0;
    virtual const AdbBridge& Adb() const = 0;
    virtual std::string AppDirectory() const = 0;
    virtual QString GetSystemVersion() = 0;
    // An updater is about to start from the system update tab while the headset runs
    // `versionBefore` (empty: the one last read, if any).
    virtual void OnUpdaterStarting(const QString& versionBefore) { (void)versionBefore; }
    // That updater has ended; `installed`: it says it installed an update (exit status 0).
    virtual void OnUpdaterFinished(bool installed) { (void)installed; }
    // A request found the headset's control service unreachable (after its message box).
    virtual void OnServiceUnreachable() {}
};

}  // namespace lumo
