/*
 * Builds a pretend USB tree through umockdev: one testbed object, held from construction to
 * destruction, takes the devices and their events. Plug and PlugInterface hand back a syspath,
 * which is the handle for the later calls: Announce and Pull act on it, and PlugInterface takes it
 * as the parent. An empty syspath means that umockdev added nothing.
 */
#include "tests/support/usb_testbed.h"

#include <umockdev.h>

namespace lumo::test {

UsbTestbed::UsbTestbed() : testbed_(umockdev_testbed_new()) {}

UsbTestbed::~UsbTestbed() {
    g_object_unref(testbed_);
}

bool UsbTestbed::InMockEnvironment() {
    return umockdev_in_mock_environment();
}

std::string UsbTestbed::Plug(const std::string& name, const std::string& vendor,
                             const std::string& product, const char* serial) {
    // umockdev reads two lists here, sysfs attributes and then udev properties, each ended by a
    // null. A null serial passed inside the first list would end it early and shift all that
    // follows, so a device without a serial needs a call of its own.
    gchar* syspath =
        serial != nullptr
            ? umockdev_testbed_add_device(testbed_, "usb", name.c_str(), nullptr, "idVendor",
                                          vendor.c_str(), "idProduct", product.c_str(), "serial",
                                          serial, nullptr, "DEVTYPE", "usb_device", "ID_VENDOR_ID",
                                          vendor.c_str(), "ID_MODEL_ID", product.c_str(),
                                          "ID_SERIAL_SHORT", serial, nullptr)
            : umockdev_testbed_add_device(testbed_, "usb", name.c_str(), nullptr, "idVendor",
                                          vendor.c_str(), "idProduct", product.c_str(), nullptr,
                                          "DEVTYPE", "usb_device", "ID_VENDOR_ID", vendor.c_str(),
                                          "ID_MODEL_ID", product.c_str(), nullptr);
    std::string path = syspath != nullptr ? syspath : "";
    g_free(syspath);
    return path;
}

std::string UsbTestbed::PlugInterface(const std::string& deviceSyspath, const std::string& name) {
    gchar* syspath = umockdev_testbed_add_device(testbed_, "usb", name.c_str(),
                                                 deviceSyspath.c_str(), "bInterfaceClass", "ff",
                                                 nullptr, "DEVTYPE", "usb_interface", nullptr);
    std::string path = syspath != nullptr ? syspath : "";
    g_free(syspath);
    return path;
}

void UsbTestbed::Announce(const std::string& syspath, const std::string& action) {
    umockdev_testbed_uevent(testbed_, syspath.c_str(), action.c_str());
}

void UsbTestbed::Pull(const std::string& syspath) {
    // The event goes out first, while the syspath still names a device in the testbed.
    Announce(syspath, "remove");
    umockdev_testbed_remove_device(testbed_, syspath.c_str());
}

}  // namespace lumo::test
