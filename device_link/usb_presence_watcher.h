#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace lumo {

namespace DeviceStatus {

enum Event { Arrival = 0, Removal = 1 };

// Told of every USB device that arrives or goes, on the watcher's own thread.
class Notifier {
  public:
    virtual ~Notifier() = default;
    virtual void OnDeviceChange(Event event, const std::string& devicePath) = 0;
};

}  // namespace DeviceStatus

// The headset: vendor 0955, product 7100, serial 0123456789ABCDEF.
inline constexpr const char* HeadsetDevicePath =
    "\\\\?\\USB#VID_0955&PID_7100#0123456789ABCDEF#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
// The serial number every headset reports, on USB and to adb.
inline constexpr const char* kHeadsetSerial = "0123456789ABCDEF";
static_assert(std::string_view(HeadsetDevicePath).find(kHeadsetSerial) != std::string_view::npos);

// True if `devicePath` is the headset's, compared without regard to letter case (byte by
// byte, as the C library upper-cases single-byte characters); the serial number counts.
bool IsHeadsetDevicePath(std::string_view devicePath);

// True if the headset is plugged in now. False also when the device list cannot be read.
bool ProbeHeadset();

// Reports every USB device that arrives or goes to its notifier, on a thread of its own.
// If the system's device events cannot be followed the thread ends silently and nothing
// is ever reported.
class UsbPresenceWatcher {
  public:
    UsbPresenceWatcher();
    ~UsbPresenceWatcher();  // stops the thread if it still runs
    UsbPresenceWatcher(const UsbPresenceWatcher&) = delete;
    UsbPresenceWatcher& operator=(const UsbPresenceWatcher&) = delete;

    // Starts the thread and returns without waiting for it. Once per watcher.
    void Start(DeviceStatus::Notifier* notifier);
    // Asks the thread to end without waiting: it ends as soon as a notifier call in
    // progress has returned.
    void RequestStop();
    // RequestStop, then waits until the thread has ended. Never call it from a thread the
    // notifier call may be waiting for.
    void Stop();
    // True once the thread has ended (or was never started).
    bool HasEnded() const { return ended_.load(); }
    // True once the thread follows the system's device events: from then on no arrival or
    // removal is missed.
    bool Listening() const { return listening_.load(); }
    // True from Start until a stop is asked for.
    bool Running() const { return watcherRunning.load(); }

  private:
    void Run();

    // Set while the watcher should run; its thread checks it between events.
    std::atomic<bool> watcherRunning{false};

    DeviceStatus::Notifier* notifier_ = nullptr;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> ended_{true};
    std::atomic<bool> listening_{false};
};

}  // namespace lumo
