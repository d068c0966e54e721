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
    // An updater started from the system update tab has ended; `versionBefore` is the system
    // version the headset ran (empty: the one last read, if any).
    virtual void OnUpdaterFinished(const QString& versionBefore) { (void)versionBefore; }
};

}  // namespace lumo
