/*
 * Turns one JSON request into the JSON blocks that answer it, reading and changing a HeadsetState
 * that the caller owns. AnswerRequest hands the request to Answer, which picks a case by the
 * request's id, calls Join, Forget or ScanList for the Wi-Fi cases, and builds the replies with
 * Reply and Ok. AnswerRequest then strips the members named in the state's omitReplyMembers. The
 * clock comes in as a parameter and nothing is locked, so calls that share a state must not
 * overlap.
 */
#include "tools/headset_sim/headset_state.h"

#include <exception>

#include "device_link/message_index.h"

namespace lumo::sim {
namespace {

using namespace lumo::device_link;

Json::Value Reply(int id, int cmd) {
    Json::Value reply(Json::objectValue);
    reply["id"] = id;
    reply["cmd"] = cmd;
    return reply;
}

// The result goes out as the number 1 or 0, not as a JSON boolean.
Json::Value Ok(int id, int cmd, bool ok) {
    Json::Value reply = Reply(id, cmd);
    reply["ok"] = ok ? 1 : 0;
    return reply;
}

// The pointer leads into state.networks and holds only until that vector changes. Of two networks
// with the same name, the first is found.
WifiNetwork* FindNetwork(HeadsetState& state, const std::string& ssid) {
    for (WifiNetwork& network : state.networks) {
        if (network.ssid == ssid) return &network;
    }
    return nullptr;
}

Json::Value ScanList(const HeadsetState& state) {
    Json::Value list = Reply(kScanListReplyId, kScanList.cmd);
    // Created as an array so that with the radio off the member is still there, as an empty list
    // and not null.
    Json::Value wifi(Json::arrayValue);
    if (state.wifiOn) {
        for (const WifiNetwork& network : state.networks) {
            Json::Value entry(Json::objectValue);
            entry["ssid"] = network.ssid;
            entry["connection"] = network.connected;
            entry["capabilities"] = network.capabilities;
            entry["level"] = network.level;
            entry["configuration"] = network.saved;
            wifi.append(entry);
        }
    }
    list["wifi"] = wifi;
    return list;
}

// Joins `ssid`: a saved network needs no password, any other needs the right one.
bool Join(HeadsetState& state, const std::string& ssid, const std::string& password) {
    WifiNetwork* network = FindNetwork(state, ssid);
    if (!state.wifiOn || network == nullptr) return false;
    // A saved network joins with an empty password, but one that is given is still checked:
    // "HomeNet-5G" accepts "" and refuses "x". "CafeGuest" is not saved, yet "" equals its empty
    // password, so it joins too.
    if (!network->saved || !password.empty()) {
        if (password != network->password) return false;
    }
    // Connections are dropped only after every check has passed, so a refused join keeps the
    // current one and at most one network ends up connected.
    for (WifiNetwork& other : state.networks) other.connected = false;
    network->saved = true;
    network->connected = true;
    return true;
}

bool Forget(HeadsetState& state, const std::string& ssid) {
    WifiNetwork* network = FindNetwork(state, ssid);
    // The radio need not be on. The network stays in the list with its password, which the next
    // join must then supply.
    if (network == nullptr || !network->saved) return false;
    network->saved = false;
    network->connected = false;
    return true;
}

}  // namespace

HeadsetState HeadsetState::Typical() {
    HeadsetState state;
    state.networks = {
        {"Lumo-Office", "[WPA2-PSK-CCMP][ESS]", -48, "lumo-office-pw", true, true},
        {"HomeNet-5G", "[WPA2-PSK-CCMP][WPS][ESS]", -67, "home-pw", true, false},
        {"CafeGuest", "[ESS]", -75, "", false, false},
        {"邻居的网络", "[WPA-PSK-TKIP][WPA2-PSK-CCMP][ESS]", -91, "neighbour-pw", false, false},
    };
    return state;
}

namespace {

std::vector<Json::Value> Answer(HeadsetState& state, const Json::Value& request, int64_t nowMs) {
    // Declared outside the try so that the catch can echo what was read: if only cmd fails to
    // convert, the reply has the real id and cmd 0.
    int id = 0;
    int cmd = 0;
    try {
        id = request["id"].asInt();
        cmd = request["cmd"].asInt();
        switch (id) {
            case 1025:
                if (cmd == kSetVolume.cmd) {
                    const Json::Value& volume = request["volume"];
                    // isIntegral comes first to keep asInt away from text. 15 is stored; 16 gets
                    // ok 0 and leaves the volume alone.
                    const bool valid =
                        volume.isIntegral() && volume.asInt() >= 0 && volume.asInt() <= 15;
                    if (valid) state.volume = volume.asInt();
                    return {Ok(id, cmd, valid)};
                } else {
                    Json::Value reply = Reply(id, cmd);
                    reply["volume"] = state.volume;
                    return {reply};
                }
            case 1026: {
                Json::Value reply = Reply(id, cmd);
                // Milliseconds since 1970 are far below 2^53, so a double holds them exactly.
                reply["time"] = static_cast<double>(nowMs + state.clockOffsetMs);
                return {reply};
            }
            case 1027:
                // Storing the difference lets the set clock run on: time 5000 at nowMs 2000 stores
                // 3000, and a query at nowMs 2600 answers 5600.
                state.clockOffsetMs = request["time"].asInt64() - nowMs;
                return {Reply(id, cmd)};
            case 1028: {
                Json::Value reply = Reply(id, cmd);
                reply["sdk"] = state.sdk;
                reply["system"] = state.system;
                reply["module"] = state.module;
                return {reply};
            }
            case 1029: {
                Json::Value reply = Reply(id, cmd);
                reply["language"] = state.language;
                return {reply};
            }
            case 1034:
                state.wifiOn = true;
                return {Ok(id, cmd, true)};
            case 1035:
                state.wifiOn = false;
                // The saved flags stay, so these networks can be joined again without a password
                // once the radio is on.
                for (WifiNetwork& network : state.networks) network.connected = false;
                return {Ok(id, cmd, true)};
            case 1036:
                // Two blocks, the acknowledgement first; the list carries its own id,
                // kScanListReplyId, instead of the request's.
                return {Ok(id, cmd, true), ScanList(state)};
            case 1037:
                return {Ok(id, cmd,
                           Join(state, request["uuid"].asString(), request["passwd"].asString()))};
            case 1038:
                return {Ok(id, cmd, Forget(state, request["uuid"].asString()))};
            case 1039: {
                Json::Value reply = Reply(id, cmd);
                reply["turn"] = state.wifiOn;
                return {reply};
            }
            default:
                return {Ok(id, cmd, false)};
        }
    } catch (const std::exception&) {
        // Request values are converted before the state is touched, so a failed conversion changes
        // nothing.
        return {Ok(id, cmd, false)};
    }
}

}  // namespace

std::vector<Json::Value> AnswerRequest(HeadsetState& state, const Json::Value& request,
                                       int64_t nowMs) {
    std::vector<Json::Value> replies = Answer(state, request, nowMs);
    for (Json::Value& reply : replies) {
        // Runs over every block but removes top-level members only; entries inside "wifi" keep
        // theirs.
        for (const std::string& member : state.omitReplyMembers) reply.removeMember(member);
    }
    return replies;
}

}  // namespace lumo::sim
