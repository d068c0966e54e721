#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "client/page_host.h"

namespace lumo::test {

// The main window as a page sees it, with every answer set by the test.
struct FakePageHost : PageHost {
    bool IsDeviceConnected() const override { return connected.load(); }
    const device_link::ChannelSettings& DeviceChannelSettings() const override { return settings; }
    const AdbBridge& Adb() const override { return adb; }
    std::string AppDirectory() const override { return appDirectory; }
    QString GetSystemVersion() override { return systemVersion; }
    // Recorded as "starting <version>", "finished installed" / "finished not installed".
    void OnUpdaterStarting(const QString& versionBefore) override {
        updaterCalls.push_back("starting " + versionBefore.toStdString());
        if (whenUpdaterStarting) whenUpdaterStarting();
    }
    void OnUpdaterFinished(bool installed) override {
        updaterCalls.push_back(installed ? "finished installed" : "finished not installed");
    }

    std::atomic<bool> connected{false};
    device_link::ChannelSettings settings;
    std::string appDirectory = "/nonexistent/";
    AdbBridge adb{appDirectory};
    QString systemVersion;
    std::vector<std::string> updaterCalls;  // GUI thread only
    std::function<void()> whenUpdaterStarting;
};

}  // namespace lumo::test
