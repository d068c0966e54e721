#pragma once

#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace lumo::test {

// A sysfs and udev of our own (umockdev) in which tests plug and pull USB devices. The
// test program must run under umockdev's preload (CTest starts it so); once a testbed
// exists, InMockEnvironment() tells whether it does.
class UsbTestbed {
  public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    static bool InMockEnvironment();

    // Plugs in a USB device (sysfs name `name`, e.g. "1-1") with the given vendor and
    // product (four hex digits) and serial (null: none); umockdev announces its "add".
    // Its syspath.
    std::string Plug(const std::string& name, const std::string& vendor, const std::string& product,
                     const char* serial);
    // Adds one of the device's interfaces (which the client must pass over), announced too.
    std::string PlugInterface(const std::string& deviceSyspath, const std::string& name);
    // Announces an event for the device ("add", "remove", "bind", "change"...).
    void Announce(const std::string& syspath, const std::string& action);
    // Pulls out: announce the removal, then take the device away.
    void Pull(const std::string& syspath);

  private:
    UMockdevTestbed* testbed_;
};

}  // namespace lumo::test
