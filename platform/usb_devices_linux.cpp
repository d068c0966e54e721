/*
 * Turns libudev's view of USB devices into Windows-style interface paths, for a one-time list and
 * for a stream of events. Both routes build a path with PathOf. The monitor starts receiving
 * before it records the devices already present, so an arrival during that scan is not lost. From
 * then on Receive keeps pathBySyspath_ in step: an arrival adds an entry, and a removal uses it
 * up.
 */
#include <libudev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/usb_devices.h"

namespace lumo::platform {
namespace {

constexpr const char* kUsbDeviceInterfaceClass = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Makes an empty value count as missing, so that callers fall through to their next source.
const char* Nonempty(const char* text) {
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// An attribute while the device is there, else the property udev recorded for it.
const char* AttributeOrProperty(udev_device* device, const char* attribute, const char* property) {
    if (const char* value = Nonempty(udev_device_get_sysattr_value(device, attribute))) {
        return value;
    }
    return Nonempty(udev_device_get_property_value(device, property));
}

// Text without leading hex digits gives 0, and so does a value above 16 bits, which is not cut
// down: "1d6b" gives 0x1D6B, "12345" gives 0.
unsigned ParseHex(const char* text) {
    if (text == nullptr) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    return value > 0xFFFF ? 0 : static_cast<unsigned>(value);
}

std::string PathOf(udev_device* device) {
    const char* serial = AttributeOrProperty(device, "serial", "ID_SERIAL_SHORT");
    if (serial == nullptr) serial = udev_device_get_sysname(device);
    return UsbInterfacePath(ParseHex(AttributeOrProperty(device, "idVendor", "ID_VENDOR_ID")),
                            ParseHex(AttributeOrProperty(device, "idProduct", "ID_MODEL_ID")),
                            serial != nullptr ? serial : "");
}

// The usb subsystem also holds the interfaces of each device, which would otherwise show up as
// extra devices.
bool IsUsbDevice(udev_device* device) {
    const char* type = udev_device_get_devtype(device);
    return type != nullptr && std::strcmp(type, "usb_device") == 0;
}

// Calls `visit` with every present USB device; false if the list cannot be read.
template <typename Visit>
bool ForEachPresentUsbDevice(udev* context, Visit visit) {
    udev_enumerate* enumerate = udev_enumerate_new(context);
    if (enumerate == nullptr) return false;
    // The filters must be in place before the scan, and the first failing call skips the rest.
    bool ok = udev_enumerate_add_match_subsystem(enumerate, "usb") >= 0 &&
              udev_enumerate_add_match_property(enumerate, "DEVTYPE", "usb_device") >= 0 &&
              udev_enumerate_scan_devices(enumerate) >= 0;
    if (ok) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
            udev_device* device =
                udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            // A device can be unplugged between the scan and this lookup; it is skipped and the
            // listing still succeeds.
            if (device == nullptr) continue;
            // The visitor only borrows the device, whose strings go with the last reference, so it
            // must copy what it keeps.
            if (IsUsbDevice(device)) visit(device);
            udev_device_unref(device);
        }
    }
    udev_enumerate_unref(enumerate);
    return ok;
}

}  // namespace

std::string UsbInterfacePath(unsigned vendorId, unsigned productId, const std::string& serial) {
    char ids[32];
    // Four upper-case digits each, zero-padded: 0x5c6 becomes "05C6".
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vendorId & 0xFFFF, productId & 0xFFFF);
    return std::string("\\\\?\\USB#") + ids + "#" + serial + "#" + kUsbDeviceInterfaceClass;
}

bool ListUsbDevicePaths(std::vector<std::string>& paths) {
    udev* context = udev_new();
    if (context == nullptr) return false;
    // Paths are appended; whatever the caller's vector held stays.
    const bool ok = ForEachPresentUsbDevice(
        context, [&](udev_device* device) { paths.push_back(PathOf(device)); });
    udev_unref(context);
    return ok;
}

// Also cleans up after a half-finished Open, since either pointer may still be null. The monitor
// goes before its context.
struct UsbDeviceMonitor::Handles {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    ~Handles() {
        if (monitor != nullptr) udev_monitor_unref(monitor);
        if (context != nullptr) udev_unref(context);
    }
};

UsbDeviceMonitor::UsbDeviceMonitor(std::unique_ptr<Handles> handles)
    : handles_(std::move(handles)) {}
// Defined here because unique_ptr needs the complete Handles type to delete it.
UsbDeviceMonitor::~UsbDeviceMonitor() = default;

std::unique_ptr<UsbDeviceMonitor> UsbDeviceMonitor::Open() {
    auto handles = std::make_unique<Handles>();
    handles->context = udev_new();
    if (handles->context == nullptr) return nullptr;
    // Events as udev announces them once it has finished with the device, as an
    // application sees them; the monitor's socket is non-blocking and close-on-exec.
    handles->monitor = udev_monitor_new_from_netlink(handles->context, "udev");
    // The filter has to be set before receiving is enabled.
    if (handles->monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(handles->monitor, "usb", "usb_device") <
            0 ||
        udev_monitor_enable_receiving(handles->monitor) < 0) {
        return nullptr;
    }
    std::unique_ptr<UsbDeviceMonitor> monitor(new UsbDeviceMonitor(std::move(handles)));
    // Devices present before the monitor opened may still go: know their paths now.
    ForEachPresentUsbDevice(monitor->handles_->context, [&](udev_device* device) {
        // A device that arrives during the scan may be both recorded here and queued as an event;
        // its arrival then just overwrites the entry. If the scan fails, the monitor is still
        // returned, with fewer paths known.
        monitor->pathBySyspath_[udev_device_get_syspath(device)] = PathOf(device);
    });
    return monitor;
}

int UsbDeviceMonitor::Fd() const {
    return udev_monitor_get_fd(handles_->monitor);
}

bool UsbDeviceMonitor::Receive(UsbDeviceEvent& event) {
    while (true) {
        // Null ends the loop, as the non-blocking socket has nothing more to give.
        udev_device* device = udev_monitor_receive_device(handles_->monitor);
        if (device == nullptr) return false;
        if (!IsUsbDevice(device)) {
            udev_device_unref(device);
            continue;
        }
        const char* action = udev_device_get_action(device);
        const std::string syspath = udev_device_get_syspath(device);
        // Clears what the caller's event held before; actions other than add and remove keep the
        // default Other.
        event = UsbDeviceEvent{};
        if (action != nullptr && std::strcmp(action, "add") == 0) {
            event.action = UsbDeviceEvent::Action::Add;
            event.path = PathOf(device);
            pathBySyspath_[syspath] = event.path;
        } else if (action != nullptr && std::strcmp(action, "remove") == 0) {
            event.action = UsbDeviceEvent::Action::Remove;
            // The remembered path is needed because the serial may no longer be readable, and a
            // path built now could differ from the one announced. Erasing it keeps the entry from
            // outliving the device.
            const auto known = pathBySyspath_.find(syspath);
            if (known != pathBySyspath_.end()) {
                event.path = known->second;
                pathBySyspath_.erase(known);
            } else {
                // Never seen arriving, so the path comes from what udev still reports.
                event.path = PathOf(device);
            }
        } else {
            event.path = PathOf(device);
        }
        udev_device_unref(device);
        return true;
    }
}

}  // namespace lumo::platform
