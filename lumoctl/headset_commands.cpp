#include "lumoctl/headset_commands.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "device_link/connection_doctor.h"
#include "device_link/doctor_texts.h"
#include "device_link/headset_connection.h"
#include "device_link/headset_requests.h"
#include "device_link/package_install.h"
#include "platform/process.h"
#include "platform/text_conversion.h"

namespace lumo::ctl {
namespace {

using namespace device_link;

// Keeps the channel's failure message (the connect error) for the headset's line instead of
// showing it.
class KeptMessage : public ChannelOwner {
  public:
    void ShowChannelMessage(const std::string& text, const std::string&) override {
        message = text;
    }
    std::string message;
};

// The forwards held right now, so that an interrupted run can remove them.
struct HeldForwards {
    std::mutex mutex;
    std::set<std::pair<std::string, uint16_t>> held;
    bool interrupted = false;
};

HeldForwards& Held() {
    static HeldForwards& forwards =
        *new HeldForwards;  // never destroyed: threads may use it at exit
    return forwards;
}

// The local port forwarded to one headset's service, removed again when it goes.
class ForwardedPort {
  public:
    ForwardedPort(const AdbBridge& adb, std::string address)
        : adb_(adb), address_(std::move(address)), result_(adb_.ForwardAnyPort(address_)) {
        if (result_.Succeeded()) port_ = ParseForwardedPort(result_.output);
        if (!port_) return;
        std::unique_lock lock(Held().mutex);
        if (Held().interrupted) {
            // The run is being interrupted: this one goes at once, and is not used.
            lock.unlock();
            adb_.RemoveForward(address_, *port_);
            port_.reset();
            return;
        }
        Held().held.emplace(address_, *port_);
    }
    ~ForwardedPort() {
        if (!port_) return;
        {
            std::lock_guard lock(Held().mutex);
            // Already removed by an interruption.
            if (Held().held.erase({address_, *port_}) == 0) return;
        }
        adb_.RemoveForward(address_, *port_);
    }
    ForwardedPort(const ForwardedPort&) = delete;
    ForwardedPort& operator=(const ForwardedPort&) = delete;

    std::optional<uint16_t> Port() const { return port_; }
    const AdbBridge::Result& Result() const { return result_; }

  private:
    const AdbBridge& adb_;
    std::string address_;
    AdbBridge::Result result_;
    std::optional<uint16_t> port_;
};

std::string FirstLine(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// Why an exchange gave nothing usable.
std::string ExchangeFailure(ExchangeStatus status, const KeptMessage& owner) {
    if (!owner.message.empty()) return owner.message;
    switch (status) {
        case ExchangeStatus::Replied:
            return "the headset's reply does not match the request";
        case ExchangeStatus::Unparsable:
            return "the headset's reply cannot be read";
        case ExchangeStatus::NoReply:
            return "the headset's service did not answer";
        case ExchangeStatus::ConnectFailed:
        case ExchangeStatus::SocketFailed:
        case ExchangeStatus::StartupFailed:
            return "no connection to the headset's service";
    }
    return "?";
}

Outcome Failed(std::string text) {
    Outcome outcome;
    outcome.text = std::move(text);
    outcome.fields["error"] = outcome.text;
    return outcome;
}

// Texts of the headset's about reply are shown through the locale's encoding by the window;
// the same bytes are taken the same way here.
std::string HeadsetText(const std::string& ansi) {
    return platform::AnsiToUtf8(ansi);
}

struct Exchanged {
    ExchangeStatus status;
    Json::Value reply;
    KeptMessage owner;
};

Exchanged Send(const ChannelSettings& settings, const Json::Value& request, size_t capacity) {
    Exchanged result;
    DeviceChannel channel(settings);
    result.status = channel.Exchange(&result.owner, request, capacity, result.reply);
    return result;
}

// "devices" and "doctor": the headset's state after one about request, and what the request
// brought.
Outcome Diagnose(const AdbDevice& device, const ForwardedPort& forward, ChannelSettings settings,
                 const Request& request, platform::TextLanguage language) {
    const Exchanged info =
        Send(ForServiceCheck(settings), MakeRequest(kSystemInfo), kSystemInfo.capacity);
    const Diagnosis diagnosis =
        ClassifyListedHeadset(device, forward.Result(), info.status == ExchangeStatus::Replied);
    Outcome outcome;
    outcome.fields["state"] = ToString(diagnosis.health);
    const std::optional<SystemInfo> about =
        info.status == ExchangeStatus::Replied ? SystemInfoFromReply(info.reply) : std::nullopt;
    if (request.command == Command::Doctor) {
        outcome.ok = diagnosis.health == HeadsetHealth::Ready;
        outcome.text =
            std::string(ToString(diagnosis.health)) + ": " + DiagnosisText(diagnosis, language);
        outcome.fields["text"] = DiagnosisText(diagnosis, language);
        return outcome;
    }
    outcome.ok = true;
    outcome.text = ToString(diagnosis.health);
    if (about) {
        outcome.fields["name"] = HeadsetText(about->module);
        outcome.fields["system"] = HeadsetText(about->system);
        outcome.text += "  " + HeadsetText(about->module) + "  " + HeadsetText(about->system);
    }
    return outcome;
}

Outcome Info(const ChannelSettings& settings) {
    const Exchanged info = Send(settings, MakeRequest(kSystemInfo), kSystemInfo.capacity);
    const std::optional<SystemInfo> about =
        info.status == ExchangeStatus::Replied ? SystemInfoFromReply(info.reply) : std::nullopt;
    if (!about) return Failed(ExchangeFailure(info.status, info.owner));
    Outcome outcome;
    outcome.ok = true;
    outcome.fields["name"] = HeadsetText(about->module);
    outcome.fields["system"] = HeadsetText(about->system);
    outcome.fields["sdk"] = about->sdk;
    outcome.text = HeadsetText(about->module) + ", system " + HeadsetText(about->system) +
                   ", SDK " + std::to_string(about->sdk);
    return outcome;
}

Outcome Volume(const ChannelSettings& settings, const Request& request) {
    if (request.volume) {
        const Exchanged set =
            Send(settings, SetVolumeRequest(*request.volume), kSetVolume.capacity);
        const std::optional<int> ok =
            set.status == ExchangeStatus::Replied ? OkFromReply(set.reply) : std::nullopt;
        if (!ok) return Failed(ExchangeFailure(set.status, set.owner));
        if (*ok != 1) return Failed("the headset refused the volume");
        Outcome outcome;
        outcome.ok = true;
        outcome.fields["volume"] = *request.volume;
        outcome.text = "volume set to " + std::to_string(*request.volume);
        return outcome;
    }
    const Exchanged read = Send(settings, ReadVolumeRequest(), kReadVolume.capacity);
    const std::optional<int> volume =
        read.status == ExchangeStatus::Replied ? VolumeFromReply(read.reply) : std::nullopt;
    if (!volume) return Failed(ExchangeFailure(read.status, read.owner));
    // The window's slider shows what lies outside its range at its ends; so does this.
    const int shown = std::clamp(*volume, 0, 15);
    Outcome outcome;
    outcome.ok = true;
    outcome.fields["volume"] = shown;
    outcome.text = "volume " + std::to_string(shown);
    return outcome;
}

Outcome Clock(const ChannelSettings& settings, const Request& request) {
    Outcome outcome;
    outcome.ok = true;
    if (request.sync) {
        const Exchanged set =
            Send(settings, SetClockRequest(PcTimeMilliseconds()), kSetClock.capacity);
        // As on the page: any reply is followed by a read of the clock, a confirmed one or not.
        if (set.status != ExchangeStatus::Replied && set.status != ExchangeStatus::Unparsable) {
            return Failed(ExchangeFailure(set.status, set.owner));
        }
        outcome.ok = set.status == ExchangeStatus::Replied && ClockSetConfirmed(set.reply);
        outcome.fields["synced"] = outcome.ok;
        if (!outcome.ok) outcome.fields["error"] = "the headset did not confirm the clock";
    }
    const Exchanged read = Send(settings, MakeRequest(kReadClock), kReadClock.capacity);
    const std::optional<double> time =
        read.status == ExchangeStatus::Replied ? ClockFromReply(read.reply) : std::nullopt;
    if (!time) {
        Outcome failed = Failed(ExchangeFailure(read.status, read.owner));
        if (request.sync) failed.fields["synced"] = outcome.ok;
        return failed;
    }
    const std::string local = platform::AnsiToUtf8(LocalClockText(*time).value_or(""));
    outcome.fields["time"] = Json::Int64(static_cast<int64_t>(*time));
    outcome.fields["local"] = local;
    outcome.text = (request.sync ? (outcome.ok ? "clock synced, now " : "clock not confirmed, now ")
                                 : "clock ") +
                   local;
    return outcome;
}

Outcome WifiList(const ChannelSettings& settings) {
    KeptMessage owner;
    std::vector<ScanEntry> networks;
    if (!ReadNetworkList(settings, &owner, networks)) {
        return Failed(owner.message.empty() ? "the headset did not bring its network list"
                                            : owner.message);
    }
    Outcome outcome;
    outcome.ok = true;
    Json::Value list(Json::arrayValue);
    outcome.text =
        std::to_string(networks.size()) + (networks.size() == 1 ? " network" : " networks");
    for (const ScanEntry& network : networks) {
        Json::Value entry(Json::objectValue);
        entry["ssid"] = network.ssid;
        entry["connected"] = network.connected;
        entry["saved"] = network.saved;
        entry["capabilities"] = HeadsetText(network.capabilities);
        entry["level"] = network.level;
        list.append(entry);
        outcome.text += "\n  " + std::string(network.connected ? "* " : "  ") + network.ssid +
                        "  " + (network.saved ? "saved" : "not saved") + "  " +
                        HeadsetText(network.capabilities) + "  " + std::to_string(network.level) +
                        " dBm";
    }
    outcome.fields["networks"] = list;
    return outcome;
}

Outcome WifiPower(const ChannelSettings& settings, bool on) {
    if (on) {
        // As the page's switch does: ask first, and switch on only a radio that is not on.
        const Exchanged state = Send(settings, MakeRequest(kWifiState), kWifiState.capacity);
        const std::optional<bool> turn = state.status == ExchangeStatus::Replied
                                             ? WifiStateFromReply(state.reply)
                                             : std::nullopt;
        if (turn.value_or(false)) {
            Outcome outcome;
            outcome.ok = true;
            outcome.fields["wifi"] = true;
            outcome.text = "Wi-Fi on";
            return outcome;
        }
    }
    const RequestKind& kind = on ? kWifiOn : kWifiOff;
    const Exchanged power = Send(settings, MakeRequest(kind), kind.capacity);
    const std::optional<int> ok =
        power.status == ExchangeStatus::Replied ? OkFromReply(power.reply) : std::nullopt;
    if (!ok) return Failed(ExchangeFailure(power.status, power.owner));
    if (*ok != 1)
        return Failed(on ? "the headset did not switch Wi-Fi on"
                         : "the headset did not switch Wi-Fi off");
    Outcome outcome;
    outcome.ok = true;
    outcome.fields["wifi"] = on;
    outcome.text = on ? "Wi-Fi on" : "Wi-Fi off";
    return outcome;
}

Outcome WifiNetworkChange(const ChannelSettings& settings, const Request& request) {
    const bool join = request.command == Command::WifiJoin;
    const RequestKind& kind = join ? kJoinNetwork : kForgetNetwork;
    const Exchanged change =
        Send(settings, NetworkRequest(kind, request.ssid, join ? &request.password : nullptr),
             kind.capacity);
    const std::optional<int> ok =
        change.status == ExchangeStatus::Replied ? OkFromReply(change.reply) : std::nullopt;
    if (!ok) return Failed(ExchangeFailure(change.status, change.owner));
    if (*ok != 1)
        return Failed(join ? "the headset did not join " + request.ssid
                           : "the headset did not forget " + request.ssid);
    Outcome outcome;
    outcome.ok = true;
    outcome.fields["ssid"] = request.ssid;
    outcome.text = (join ? "joined " : "forgot ") + request.ssid;
    return outcome;
}

// The package install, as the window's install page runs it ("adb install" with the path as
// one argument, success when adb's answer holds "Success"), for this headset alone.
Outcome Install(const AdbBridge& adb, const std::string& address, const Request& request) {
    const std::optional<std::string> output =
        adb.RunAndCollect(InstallCommand(request.package, address));
    if (!output) return Failed("adb could not be started");
    // adb's own result line: the last line it wrote.
    std::string last;
    size_t end = output->find_last_not_of(" \t\r\n");
    if (end != std::string::npos) {
        const size_t start = output->find_last_of("\r\n", end);
        last = output->substr(start == std::string::npos ? 0 : start + 1,
                              end + 1 - (start == std::string::npos ? 0 : start + 1));
    }
    Outcome outcome;
    outcome.ok = InstallSucceeded(*output);
    outcome.text = last.empty() ? std::string(outcome.ok ? "Success" : "adb said nothing") : last;
    outcome.fields["result"] = last;
    if (!outcome.ok) outcome.fields["error"] = outcome.text;
    return outcome;
}

}  // namespace

void RemoveHeldForwards(const AdbBridge& adb) {
    std::set<std::pair<std::string, uint16_t>> held;
    {
        std::lock_guard lock(Held().mutex);
        Held().interrupted = true;
        held.swap(Held().held);
    }
    for (const auto& [address, port] : held) adb.RemoveForward(address, port);
}

Outcome RunOnHeadset(const AdbBridge& adb, const Target& target, const Request& request,
                     platform::TextLanguage language) {
    const bool listing = request.command == Command::Devices || request.command == Command::Doctor;
    if (!target.device) {
        Outcome outcome = Failed("adb does not list this headset");
        outcome.fields["state"] = "not listed";
        return outcome;
    }
    const AdbDevice& device = *target.device;
    const Diagnosis listed = ClassifyListedHeadset(device, std::nullopt, std::nullopt);
    if (listed.health != HeadsetHealth::Ready) {
        Outcome outcome =
            Failed(std::string(ToString(listed.health)) + ": " + DiagnosisText(listed, language));
        outcome.fields["state"] = ToString(listed.health);
        // A listing reports the state; only the other commands fail on it.
        if (request.command == Command::Devices) {
            outcome.ok = true;
            outcome.fields.removeMember("error");
        }
        return outcome;
    }
    // An install needs adb alone, no port.
    if (request.command == Command::Install) return Install(adb, target.address, request);
    const ForwardedPort forward(adb, target.address);
    if (!forward.Port()) {
        const Diagnosis diagnosis = ClassifyListedHeadset(device, forward.Result(), std::nullopt);
        Outcome outcome =
            diagnosis.health == HeadsetHealth::ServerClash
                ? Failed(std::string(ToString(diagnosis.health)) + ": " +
                         DiagnosisText(diagnosis, language))
                : Failed("adb could not forward a port: " + FirstLine(forward.Result().output));
        outcome.fields["state"] = diagnosis.health == HeadsetHealth::ServerClash
                                      ? ToString(diagnosis.health)
                                      : "forward failed";
        return outcome;
    }
    ChannelSettings settings;
    settings.port = *forward.Port();
    if (listing) return Diagnose(device, forward, settings, request, language);
    switch (request.command) {
        case Command::Info:
            return Info(settings);
        case Command::Volume:
            return Volume(settings, request);
        case Command::Clock:
            return Clock(settings, request);
        case Command::WifiList:
            return WifiList(settings);
        case Command::WifiOn:
            return WifiPower(settings, true);
        case Command::WifiOff:
            return WifiPower(settings, false);
        case Command::WifiJoin:
        case Command::WifiForget:
            return WifiNetworkChange(settings, request);
        case Command::Devices:
        case Command::Doctor:
        case Command::Install:
        case Command::UpdateOta:
        case Command::UpdateFlash:
            break;
    }
    return Failed("?");
}

}  // namespace lumo::ctl
