#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_link/device_channel.h"
#include "device_link/message_index.h"
#include "device_link/wifi_networks.h"

namespace lumo::device_link {

// The requests the settings pages and the command line send, and the checks their replies must
// pass, in one place so that the two can never disagree. The request builders give the whole
// request object; the reply readers give nothing when the reply fails its kind's check (a
// member the JSON library refuses to convert counts as failing, like a reply that did not parse).

// {"id": 1025, "cmd": 0, "volume": ""}
Json::Value ReadVolumeRequest();
// {"id": 1025, "cmd": 1, "volume": volume}
Json::Value SetVolumeRequest(int volume);
// {"id": 1027, "cmd": 3, "time": milliseconds since 1970-01-01 UTC}
Json::Value SetClockRequest(int64_t milliseconds);
// Join (with `password`) or forget (password null) the network `ssid`; both texts go as given.
Json::Value NetworkRequest(const RequestKind& kind, const std::string& ssid,
                           const std::string* password);

// The volume of a read reply whose "id" is 1025 ("cmd" is not compared).
std::optional<int> VolumeFromReply(const Json::Value& reply);
// The "time" of a clock reply with "id" 1026 and "cmd" 2, in milliseconds since 1970.
std::optional<double> ClockFromReply(const Json::Value& reply);
// A clock setting reply that echoes "id" 1027 and "cmd" 3.
bool ClockSetConfirmed(const Json::Value& reply);

struct SystemInfo {
    int sdk = 0;
    std::string system;  // the system version, as received
    std::string module;  // the device name, as received
};
// The members of an about reply with "id" 1028 and "cmd" 4.
std::optional<SystemInfo> SystemInfoFromReply(const Json::Value& reply);
// The "language" of a reply with "id" 1029 and "cmd" 5 (UTF-8).
std::optional<std::string> LanguageFromReply(const Json::Value& reply);
// The "turn" of a radio state reply whose "id" is 1039 ("cmd" is not compared).
std::optional<bool> WifiStateFromReply(const Json::Value& reply);
// The "ok" of an acknowledgement ("id" and "cmd" are read, not compared).
std::optional<int> OkFromReply(const Json::Value& reply);

// A headset that keeps acknowledging or sending what does not parse never brings the list:
// after so many blocks or so long the scan ends as if the connection were lost.
inline constexpr std::chrono::seconds kScanListLimit{30};
inline constexpr int kScanListBlockLimit = 64;

// The scan list (1036/12) over a connection of its own: acknowledgements ("ok" 1) and blocks
// that do not parse are passed over until the block with "id" 9997 brings the list. False when
// the connection failed (a message was shown through `owner`), ended or never brought the list.
bool ReadNetworkList(const ChannelSettings& settings, ChannelOwner* owner,
                     std::vector<ScanEntry>& networks);

// The PC's clock: milliseconds since 1970-01-01 UTC.
int64_t PcTimeMilliseconds();

// The headset's clock as the PC shows it: whole seconds of `milliseconds` (since 1970-01-01
// UTC, cut toward zero) in the PC's local time, "%Y-%m-%d %H:%M:%S", in the locale's encoding.
// Nothing for a value the local-time conversion cannot take (not finite, out of range).
std::optional<std::string> LocalClockText(double milliseconds);

}  // namespace lumo::device_link
