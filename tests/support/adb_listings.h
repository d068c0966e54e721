#pragma once

// What adb prints, byte for byte, shared by the tests that read it: the long listing pads the
// serial to 22 columns; a listing ends with a blank line; a first run starts the daemon and
// says so first.
namespace lumo::test::adb_listings {

// Ends in a newline, so a listing can follow directly; its header is then the third line, not the
// first.
constexpr const char* kDaemonStart =
    "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";
constexpr const char* kEmpty = "List of devices attached\n\n";
// The 16-character serial is followed by 7 blanks: 6 of padding up to column 22 and one separator.
constexpr const char* kReady =
    "List of devices attached\n"
    "0123456789ABCDEF       device usb:1-2 product:lumo model:Lumo_VR device:lumo "
    "transport_id:5\n\n";
// An unauthorized device has no product, model or device fields, so a reader cannot count on them.
constexpr const char* kUnauthorized =
    "List of devices attached\n0123456789ABCDEF       unauthorized usb:1-2 transport_id:3\n\n";
constexpr const char* kOffline =
    "List of devices attached\n0123456789ABCDEF       offline usb:1-2 transport_id:4\n\n";
// The state here is several words: splitting at blanks gives just "no", and the usb field comes
// after the link.
constexpr const char* kNoPermissionUdev =
    "List of devices attached\n"
    "0123456789ABCDEF       no permissions (user in plugdev group; are your udev rules wrong?); "
    "see [http://developer.android.com/tools/device.html] usb:1-2 transport_id:1\n\n";
constexpr const char* kNoPermissionMissingRules =
    "List of devices attached\n"
    "0123456789ABCDEF       no permissions (missing udev rules? user is in the plugdev group); "
    "see [http://developer.android.com/tools/device.html] usb:1-2 transport_id:1\n\n";
// Question marks take the serial's place, which leaves usb:1-2 to tell which device it is.
constexpr const char* kNoPermissionUnreadSerial =
    "List of devices attached\n"
    "????????????           no permissions (user in plugdev group; are your udev rules wrong?); "
    "see [http://developer.android.com/tools/device.html] usb:1-2 transport_id:1\n\n";
// The short form has a tab and no usb field.
constexpr const char* kShortUnauthorized =
    "List of devices attached\n0123456789ABCDEF\tunauthorized\n\n";
constexpr const char* kPortTaken =
    "adb: error: cannot bind listener: cannot bind to 127.0.0.1:12580: Address already in use\n";
// "Address already in use" also occurs in kPortTaken, so that phrase alone does not tell a taken
// forward port from a server clash.
constexpr const char* kServerClash =
    "adb server version (40) doesn't match this client (41); killing...\n"
    "error: could not install *smartsocket* listener: Address already in use\n"
    "ADB server didn't ACK\n* failed to start daemon\nadb: error: cannot connect to daemon\n";

// A phone beside the headset.
constexpr const char* kPhoneAndHeadset =
    "List of devices attached\n"
    "R58M12ABCDE            device usb:1-1 product:beyond1 model:SM_G973F device:beyond1 "
    "transport_id:7\n"
    "0123456789ABCDEF       device usb:1-2 product:lumo model:Lumo_VR device:lumo "
    "transport_id:8\n\n";
// Two headsets: they share one serial.
constexpr const char* kTwoHeadsets =
    "List of devices attached\n"
    "0123456789ABCDEF       device usb:1-2 product:lumo model:Lumo_VR device:lumo transport_id:5\n"
    "0123456789ABCDEF       device usb:1-3 product:lumo model:Lumo_VR device:lumo "
    "transport_id:6\n\n";
// A phone alone: the headset is on USB but adb does not list it.
constexpr const char* kPhoneOnly =
    "List of devices attached\n"
    "R58M12ABCDE            device usb:1-1 product:beyond1 model:SM_G973F device:beyond1 "
    "transport_id:7\n\n";
constexpr const char* kForwardClosed = "adb: error: closed\n";

// Over TCP: the headset of kReady on Wi-Fi at 127.0.0.2, its adb daemon switched to port 5555.
constexpr const char* kWifiInterface =
    "30: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default "
    "qlen 3000\n"
    "    inet 127.0.0.2/24 brd 127.0.0.255 scope global wlan0\n"
    "       valid_lft forever preferred_lft forever\n";
constexpr const char* kNoWifiInterface = "Device \"wlan0\" does not exist.\n";
constexpr const char* kTcpip = "restarting in TCP mode port: 5555\n";
constexpr const char* kBackToUsb = "restarting in USB mode\n";
constexpr const char* kConnected = "connected to 127.0.0.2:5555\n";
// A search for "connected to" finds both this and kConnected, while kConnectRefused does not
// match.
constexpr const char* kAlreadyConnected = "already connected to 127.0.0.2:5555\n";
// adb ends with 0 after this too.
constexpr const char* kConnectRefused =
    "failed to connect to '127.0.0.2:5555': Connection refused\n";
constexpr const char* kDisconnected = "disconnected 127.0.0.2:5555\n";
constexpr const char* kNoSuchDevice = "error: no such device '127.0.0.2:5555'\n";
constexpr const char* kDeviceOffline = "adb: error: device offline\n";
// The same error without the leading "adb: ", so a match must not depend on that prefix.
constexpr const char* kShellDeviceOffline = "error: device offline\n";
// No newline follows the prompt: a reader that waits for whole lines would not see it.
constexpr const char* kPairPrompt = "Enter pairing code: ";
constexpr const char* kPaired =
    "Successfully paired to 127.0.0.2:5555 [guid=adb-0123456789ABCDEF-vWgJpq]\n";
constexpr const char* kPairFailed = "Failed: Wrong password or connection was dropped.\n";
// adb before version 30 (Debian 12's is 29) has no "pair".
constexpr const char* kPairUnknown = "adb: unknown command pair\n";
// One headset in two rows; the Wi-Fi row has no usb field and its serial is address and port.
constexpr const char* kReadyAndWifi =
    "List of devices attached\n"
    "0123456789ABCDEF       device usb:1-2 product:lumo model:Lumo_VR device:lumo "
    "transport_id:5\n"
    "127.0.0.2:5555         device product:lumo model:Lumo_VR device:lumo transport_id:6\n\n";
constexpr const char* kReadyAndWifiOffline =
    "List of devices attached\n"
    "0123456789ABCDEF       device usb:1-2 product:lumo model:Lumo_VR device:lumo "
    "transport_id:5\n"
    "127.0.0.2:5555         offline transport_id:6\n\n";
// With no usb fields, only the form of the serial tells the two rows apart.
constexpr const char* kShortReadyAndWifi =
    "List of devices attached\n0123456789ABCDEF\tdevice\n127.0.0.2:5555\tdevice\n\n";
constexpr const char* kWifiAddress = "127.0.0.2";

}  // namespace lumo::test::adb_listings
