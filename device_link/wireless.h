#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::wireless {

// The TCP port the headset's adb daemon is switched to ("adb tcpip 5555").
constexpr uint16_t kAdbPort = 5555;

// The command that makes the headset say its Wi-Fi address.
constexpr const char* kAddressCommand = "ip -f inet addr show wlan0";

// The IPv4 address of the first "inet a.b.c.d/n" line of `ip -f inet addr show wlan0`; nothing
// when the headset is not on Wi-Fi, the interface does not exist, or the text is anything else.
// Only a well-formed dotted address a host can have is taken: it becomes part of adb commands.
std::optional<std::string> ParseWifiAddress(std::string_view ipOutput);

// adb's serial of a headset it reaches over TCP: "192.168.1.23:5555".
std::string Serial(const std::string& host, uint16_t port = kAdbPort);

// A serial of the form "a.b.c.d:port", as adb names a device it reaches over TCP.
bool IsAddressSerial(std::string_view serial);

// "a.b.c.d:port" (port 1..65535, 5555 when left out) split into its host and port; nothing
// for anything else. Host names are not taken: they would make adb look something up.
struct Endpoint {
    std::string host;
    uint16_t port = kAdbPort;
    bool operator==(const Endpoint&) const = default;
};
std::optional<Endpoint> ParseEndpoint(std::string_view text);

// Whether "adb connect <serial>" reached it: adb prints "connected to <serial>" or "already
// connected to <serial>" (after the lines of a server it started), and ends with 0 even when
// it failed, so only its words tell.
bool ConnectSucceeded(std::string_view output, const std::string& serial);

// Whether "adb pair" paired ("Successfully paired to ...").
bool PairSucceeded(std::string_view output);
// Whether this adb has no "pair" command at all (adb before version 30).
bool PairUnsupported(std::string_view output);

// A headset that was switched to Wi-Fi, remembered so that the connection comes back by
// itself: its serial, its last Wi-Fi address and the port its adb daemon listens on.
struct RememberedHeadset {
    std::string serial;
    std::string host;
    uint16_t port = kAdbPort;
    bool operator==(const RememberedHeadset&) const = default;
    std::string AdbSerial() const { return Serial(host, port); }
};

// "$XDG_CONFIG_HOME/lumo/wireless-headsets" (or ~/.config/...); empty when there is no home.
std::string RememberedHeadsetsPath();

// The headsets remembered in `path`, one per line ("<serial>\t<address>\t<port>"), oldest
// first. Lines that do not read as such are passed over; a missing file, or anything but a
// file, is an empty list. Of a file too long, the newest entries are kept.
std::vector<RememberedHeadset> LoadRememberedHeadsets(const std::string& path);

// Writes the list to `path` (its folder is made when missing) through a temporary file and a
// rename, so that a crash leaves the old list or the new one, never half of either. False when
// it could not be written.
bool SaveRememberedHeadsets(const std::string& path, const std::vector<RememberedHeadset>& list);

// `list` with `headset` as its newest entry; an older entry of the same address (another
// headset had it before, or this one) goes.
std::vector<RememberedHeadset> WithRemembered(std::vector<RememberedHeadset> list,
                                              const RememberedHeadset& headset);
// `list` without the entry of `host`.
std::vector<RememberedHeadset> WithoutRemembered(std::vector<RememberedHeadset> list,
                                                 const std::string& host);

}  // namespace lumo::wireless
