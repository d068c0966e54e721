#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumo::platform {

// USB devices as the client knows them: by the interface path Windows gives a device of the
// USB device interface class, "\\?\USB#VID_vvvv&PID_pppp#<serial>#{a5dcbf10-...}", so that
// one fixed path names the headset. A device without a serial number uses its sysfs name
// (for example "1-1.2") in place of the serial.
std::string UsbInterfacePath(unsigned vendorId, unsigned productId, const std::string& serial);

// The interface paths of every USB device present now. False if the device list cannot
// be read at all.
bool ListUsbDevicePaths(std::vector<std::string>& paths);

struct UsbDeviceEvent {
    enum class Action { Add, Remove, Other };
    Action action = Action::Other;
    std::string path;  // interface path; a removal names the path its arrival had
};

// Follows USB devices (not their interfaces) as they come and go. Not thread-safe: one
// thread polls Fd() and takes the events.
class UsbDeviceMonitor {
  public:
    // Null if the system's device events cannot be followed.
    static std::unique_ptr<UsbDeviceMonitor> Open();
    ~UsbDeviceMonitor();
    UsbDeviceMonitor(const UsbDeviceMonitor&) = delete;
    UsbDeviceMonitor& operator=(const UsbDeviceMonitor&) = delete;

    // Readable when an event is waiting.
    int Fd() const;
    // Takes one waiting event without blocking; false when none is waiting.
    bool Receive(UsbDeviceEvent& event);

  private:
    struct Handles;
    explicit UsbDeviceMonitor(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
    // A removed device's attributes are gone: its path is remembered from when it was seen.
    std::map<std::string, std::string> pathBySyspath_;
};

}  // namespace lumo::platform
