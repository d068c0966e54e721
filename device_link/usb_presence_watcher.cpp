/*
 * Recognises the headset among USB device paths and follows plug events on a background thread.
 * Start creates an eventfd and the thread, which polls that descriptor together with the device
 * monitor's. RequestStop clears watcherRunning and signals the eventfd; Stop also joins the thread
 * and closes it.
 */
#include "device_link/usb_presence_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/usb_devices.h"

namespace lumo {

bool IsHeadsetDevicePath(std::string_view devicePath) {
    const std::string_view headset = HeadsetDevicePath;
    if (devicePath.size() != headset.size()) return false;
    for (size_t i = 0; i < headset.size(); ++i) {
        // toupper is undefined for negative values other than EOF, hence the cast where char is
        // signed.
        const auto upper = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
        if (upper(devicePath[i]) != upper(headset[i])) return false;
    }
    return true;
}

bool ProbeHeadset() {
    std::vector<std::string> paths;
    if (!platform::ListUsbDevicePaths(paths)) return false;
    for (const std::string& path : paths) {
        if (IsHeadsetDevicePath(path)) return true;
    }
    return false;
}

UsbPresenceWatcher::UsbPresenceWatcher() = default;

UsbPresenceWatcher::~UsbPresenceWatcher() {
    Stop();
}

void UsbPresenceWatcher::Start(DeviceStatus::Notifier* notifier) {
    if (thread_.joinable()) return;
    // Kept as a bare pointer and called from the thread, so the notifier must outlive it.
    notifier_ = notifier;
    // Both flags are set before the thread exists, so a thread that ends at once cannot have its
    // ended_ = true overwritten here.
    watcherRunning = true;
    ended_ = false;
    // The thread sleeps in poll(); Stop() wakes it through this descriptor at once.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] {
        Run();
        listening_ = false;
        ended_ = true;
    });
}

void UsbPresenceWatcher::RequestStop() {
    watcherRunning = false;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        // The eventfd is not read back, so it stays readable and a poll begun after this write
        // returns at once too.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

void UsbPresenceWatcher::Stop() {
    RequestStop();
    // Join comes before close because the thread may still be polling wakeFd_.
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

void UsbPresenceWatcher::Run() {
    const std::unique_ptr<platform::UsbDeviceMonitor> monitor = platform::UsbDeviceMonitor::Open();
    if (monitor == nullptr || wakeFd_ < 0) return;
    listening_ = true;
    while (watcherRunning.load()) {
        pollfd fds[2] = {{monitor->Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A monitor that broke would wake us forever: end as a watcher that never set up.
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        platform::UsbDeviceEvent event;
        // One wake-up takes events until Receive returns false, checking for a stop before each.
        while (watcherRunning.load() && monitor->Receive(event)) {
            // bind, unbind and change come with every plug too; only add and remove count.
            if (event.action == platform::UsbDeviceEvent::Action::Add) {
                notifier_->OnDeviceChange(DeviceStatus::Arrival, event.path);
            } else if (event.action == platform::UsbDeviceEvent::Action::Remove) {
                notifier_->OnDeviceChange(DeviceStatus::Removal, event.path);
            }
        }
    }
}

}  // namespace lumo
