#pragma once

#include <QString>
#include <atomic>
#include <string>

#include "client/page_host.h"

namespace lumo::test {

// The main window as a page sees it, with every answer set by the test.
struct FakePageHost : PageHost {
    bool IsDeviceConnected() const override { return connected.load(); }
    const device_link::ChannelSettings& DeviceChannelSettings() const override { return settings; }
    const AdbBridge& Adb() const override { return adb; }
    std::string AppDirectory() const override { return appDirectory; }
    QString GetSystemVersion() override { return systemVersion; }

    std::atomic<bool> connected{false};
    device_link::ChannelSettings settings;
    std::string appDirectory = "/nonexistent/";
    AdbBridge adb{appDirectory};
    QString systemVersion;
};

}  // namespace lumo::test
