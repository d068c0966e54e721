#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::sim {

// One network the simulated headset can see.
struct WifiNetwork {
    std::string ssid;          // UTF-8
    std::string capabilities;  // as Android reports it, e.g. "[WPA2-PSK-CCMP][ESS]"
    int level = -60;           // dBm
    std::string password;      // what joining needs; empty for an open network
    bool saved = false;
    bool connected = false;
};

// What the simulated headset knows and answers with.
struct HeadsetState {
    int volume = 7;             // 0..15
    int64_t clockOffsetMs = 0;  // headset clock minus the host clock
    std::string language = "zh-CN";
    std::string module = "Lumo VR One";
    std::string system = "LUMO_OS_1.4.2";
    int sdk = 25;
    bool wifiOn = true;
    std::vector<WifiNetwork> networks;
    // Reply members the service leaves out, as an older service build would.
    std::vector<std::string> omitReplyMembers;

    // A believable neighbourhood: one connected saved network, a saved one out of use, an
    // open café network and a weak neighbour with a Chinese name.
    static HeadsetState Typical();
};

// The reply blocks the service sends for one request, in order, as JSON objects. Changes
// `state` as the request asks (volume, clock, radio, join, forget). `nowMs` is the host
// clock in milliseconds since 1970.
std::vector<Json::Value> AnswerRequest(HeadsetState& state, const Json::Value& request,
                                       int64_t nowMs);

}  // namespace lumo::sim
