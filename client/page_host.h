#pragma once

#include "client/device_link/device_channel.h"

namespace lumo {

// What a settings page needs from the main window: the connection flag and where the
// headset's forwarded control service is reached.
class PageHost {
public:
    virtual ~PageHost() = default;
    virtual bool IsDeviceConnected() const = 0;
    virtual const device_link::ChannelSettings& DeviceChannelSettings() const = 0;
};

}  // namespace lumo
