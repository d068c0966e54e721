/*
 * Builds request objects on top of MakeRequest and turns parsed replies into plain values. A
 * reader pulls its members through ReplyFields first and asks Usable() afterwards, so one failed
 * conversion rejects the whole reply instead of yielding a partial value. ReadNetworkList is the
 * one function here that talks to the headset: it opens its own channel, sends the scan request
 * and receives blocks until one yields the list.
 */
#include "device_link/headset_requests.h"

#include <cmath>
#include <ctime>

#include "device_link/reply_fields.h"

namespace lumo::device_link {

Json::Value ReadVolumeRequest() {
    Json::Value request = MakeRequest(kReadVolume);
    request["volume"] = "";
    return request;
}

Json::Value SetVolumeRequest(int volume) {
    Json::Value request = MakeRequest(kSetVolume);
    request["volume"] = volume;
    return request;
}

Json::Value SetClockRequest(int64_t milliseconds) {
    Json::Value request = MakeRequest(kSetClock);
    request["time"] = Json::Int64(milliseconds);
    return request;
}

Json::Value NetworkRequest(const RequestKind& kind, const std::string& ssid,
                           const std::string* password) {
    Json::Value request = MakeRequest(kind);
    request["uuid"] = ssid;
    // A null pointer leaves "passwd" out altogether; an empty password is still sent as a member.
    if (password != nullptr) request["passwd"] = *password;
    return request;
}

std::optional<int> VolumeFromReply(const Json::Value& reply) {
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    // Read for its effect on Usable() alone: a "cmd" that cannot be converted rejects the reply,
    // though its value is not compared.
    fields.Int("cmd");
    const int volume = fields.Int("volume");
    if (!fields.Usable() || id != kReadVolume.id) return std::nullopt;
    return volume;
}

std::optional<double> ClockFromReply(const Json::Value& reply) {
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    const int cmd = fields.Int("cmd");
    const double time = fields.Real("time");
    if (!fields.Usable() || id != kReadClock.id || cmd != kReadClock.cmd) return std::nullopt;
    return time;
}

bool ClockSetConfirmed(const Json::Value& reply) {
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    const int cmd = fields.Int("cmd");
    return fields.Usable() && id == kSetClock.id && cmd == kSetClock.cmd;
}

std::optional<SystemInfo> SystemInfoFromReply(const Json::Value& reply) {
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    const int cmd = fields.Int("cmd");
    SystemInfo info;
    info.sdk = fields.Int("sdk");
    info.system = fields.Text("system");
    info.module = fields.Text("module");
    if (!fields.Usable() || id != kSystemInfo.id || cmd != kSystemInfo.cmd) return std::nullopt;
    return info;
}

std::optional<std::string> LanguageFromReply(const Json::Value& reply) {
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    const int cmd = fields.Int("cmd");
    std::string language = fields.Text("language");
    if (!fields.Usable() || id != kReadLanguage.id || cmd != kReadLanguage.cmd) return std::nullopt;
    return language;
}

std::optional<bool> WifiStateFromReply(const Json::Value& reply) {
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    fields.Int("cmd");
    const bool turn = fields.Bool("turn");
    if (!fields.Usable() || id != kWifiState.id) return std::nullopt;
    return turn;
}

std::optional<int> OkFromReply(const Json::Value& reply) {
    ReplyFields fields(reply);
    fields.Int("id");
    fields.Int("cmd");
    const int ok = fields.Int("ok");
    if (!fields.Usable()) return std::nullopt;
    return ok;
}

bool ReadNetworkList(const ChannelSettings& settings, ChannelOwner* owner,
                     std::vector<ScanEntry>& networks) {
    DeviceChannel channel(settings);
    // A failed Open returns without Close; each exit after it closes the channel first.
    if (!channel.Open(owner)) return false;
    if (!channel.Send(MakeRequest(kScanList))) {
        channel.Close();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kScanListLimit;
    for (int blocks = 0;; ++blocks) {
        // Tested before each block, so at most 64 are received, unusable ones included. The
        // deadline does not interrupt a Receive under way, so the return can come later than 30
        // seconds by however long that call lasts.
        if (blocks == kScanListBlockLimit || std::chrono::steady_clock::now() >= deadline) {
            channel.Close();
            return false;
        }
        Json::Value block;
        const ExchangeStatus status = channel.Receive(kScanList.capacity, block);
        if (status == ExchangeStatus::NoReply) {
            channel.Close();
            return false;
        }
        if (status != ExchangeStatus::Replied) continue;
        ReplyFields fields(block);
        const int id = fields.Int("id");
        fields.Int("cmd");
        const int ok = fields.Int("ok");
        // Acknowledgements come first; the list block has an "id" of its own.
        if (!fields.Usable() || ok == 1 || id != kScanListReplyId) continue;
        // A block with the right id whose list cannot be read does not end the scan; the loop goes
        // on to the next block.
        if (ReadScanList(block, networks)) break;
    }
    channel.Close();
    return true;
}

int64_t PcTimeMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> LocalClockText(double milliseconds) {
    if (!std::isfinite(milliseconds)) return std::nullopt;
    // Cut toward zero: 1999 ms gives 1 s, and -1500 ms gives -1 s rather than -2.
    const double seconds = std::trunc(milliseconds / 1000.0);
    // Beyond what a 64-bit count of seconds holds, the conversion is not even attempted.
    if (seconds < -9.2e18 || seconds > 9.2e18) return std::nullopt;
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    // Fails when the year does not fit the int in std::tm, which a count of seconds within the
    // bound above can still cause.
    if (localtime_r(&whole, &local) == nullptr) return std::nullopt;
    char text[128];
    // strftime leaves the buffer's contents unspecified when it returns 0, so the text is made
    // empty before a string is built from it.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) text[0] = '\0';
    return std::string(text);
}

}  // namespace lumo::device_link
