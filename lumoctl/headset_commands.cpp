/*
 * Runs one command on one headset and turns whatever happens into an Outcome: a flag, a line of
 * text, an error code and fields. RunOnHeadset enters through RunCommand, which first judges adb's
 * line for the headset, then forwards a local port, and only then lets the command's own function
 * exchange requests through that port. An install leaves before the port is made, since it talks
 * to adb alone. The forwards in use are kept in one shared, locked set, so that RemoveHeldForwards
 * can take them away when a run is interrupted while other threads still work.
 */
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
    // Guards both `held` and `interrupted`; they have to be read and changed together.
    std::mutex mutex;
    // Pairs of headset address and local port. Whoever takes a pair out of the set is the one who
    // removes the forward.
    std::set<std::pair<std::string, uint16_t>> held;
    // Set by RemoveHeldForwards and not reset, so a forward made after that is given up at once.
    bool interrupted = false;
};

HeldForwards& Held() {
    // A local static is initialised once even when several threads come here first.
    static HeldForwards& forwards =
        *new HeldForwards;  // never destroyed: threads may use it at exit
    return forwards;
}

// The local port forwarded to one headset's service, removed again when it goes.
class ForwardedPort {
  public:
    // The forward is made in the initialiser list from the member address_, because the parameter
    // has been moved from by then.
    ForwardedPort(const AdbBridge& adb, std::string address)
        : adb_(adb), address_(std::move(address)), result_(adb_.ForwardAnyPort(address_)) {
        if (result_.Succeeded()) port_ = ParseForwardedPort(result_.output);
        // Without a port nothing is registered, and the destructor has nothing to undo.
        if (!port_) return;
        // The check of `interrupted` and the insertion share one lock. Were they apart,
        // RemoveHeldForwards could empty the set in between, and this forward would be added after
        // the clean-up and left behind.
        std::unique_lock lock(Held().mutex);
        if (Held().interrupted) {
            // The run is being interrupted: this one goes at once, and is not used.
            lock.unlock();
            // Called with the lock released, so that other threads do not wait for adb.
            adb_.RemoveForward(address_, *port_);
            // An empty port tells the caller that there is nothing to connect to, and keeps the
            // destructor from removing the forward a second time.
            port_.reset();
            return;
        }
        Held().held.emplace(address_, *port_);
    }
    // Gives the forward back at the end of the scope. Erasing the pair decides who does it: if
    // RemoveHeldForwards has already taken the pair, erase returns 0 and adb is not asked again.
    ~ForwardedPort() {
        if (!port_) return;
        {
            std::lock_guard lock(Held().mutex);
            // Already removed by an interruption.
            if (Held().held.erase({address_, *port_}) == 0) return;
        }
        adb_.RemoveForward(address_, *port_);
    }
    // A copy would hold the same port, and the first of the two to go would remove the forward
    // under the other.
    ForwardedPort(const ForwardedPort&) = delete;
    ForwardedPort& operator=(const ForwardedPort&) = delete;

    // Empty when the forward failed, when no port could be read from adb's output, or when the run
    // was interrupted.
    std::optional<uint16_t> Port() const { return port_; }
    // What adb answered to the forward request; it stays available without a port, to explain the
    // failure.
    const AdbBridge::Result& Result() const { return result_; }

  private:
    // Only a reference: the bridge has to outlive this object, whose destructor still uses it.
    const AdbBridge& adb_;
    // Must stay declared before result_: members are initialised in the order of declaration, and
    // result_ is made from this address.
    std::string address_;
    AdbBridge::Result result_;
    std::optional<uint16_t> port_;
};

// Why an exchange gave nothing usable.
Outcome ExchangeFailure(ExchangeStatus status, const KeptMessage& owner) {
    // Callers come here after they failed to get their value, so Replied means that a reply came
    // but did not hold what the request asks for.
    switch (status) {
        case ExchangeStatus::Replied:
            return Failed("reply_mismatch", "the headset's reply does not match the request");
        case ExchangeStatus::Unparsable:
            return Failed("reply_unreadable", "the headset's reply cannot be read");
        case ExchangeStatus::NoReply:
            return Failed("no_reply", "the headset's service did not answer");
        case ExchangeStatus::ConnectFailed:
        case ExchangeStatus::SocketFailed:
        case ExchangeStatus::StartupFailed:
            break;
    }
    // The channel's own words for a failed connection, lower-cased as every line here.
    std::string text =
        owner.message.empty() ? "no connection to the headset's service" : FirstLine(owner.message);
    // Turns "Connection refused." into "connection refused". Only the letters A to Z are changed,
    // so a first byte of a UTF-8 sequence is left alone.
    if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') text.front() += 'a' - 'A';
    while (!text.empty() && (text.back() == '.' || text.back() == '!')) text.pop_back();
    return Failed("no_connection", text);
}

// Texts of the headset's about reply are shown through the locale's encoding by the window;
// the same bytes are taken the same way here.
std::string HeadsetText(const std::string& ansi) {
    return platform::AnsiToUtf8(ansi);
}

// The result of one exchange. Callers look into `reply` only when `status` is Replied; otherwise
// `owner` may hold the channel's message for ExchangeFailure.
struct Exchanged {
    ExchangeStatus status;
    Json::Value reply;
    KeptMessage owner;
};

// Opens a channel for this one request, so a command with two requests connects twice. `capacity`
// has to come from the same request kind as `request`, as it does at every call here.
Exchanged Send(const ChannelSettings& settings, const Json::Value& request, size_t capacity) {
    Exchanged result;
    DeviceChannel channel(settings);
    result.status = channel.Exchange(&result.owner, request, capacity, result.reply);
    return result;
}

// "doctor" on one headset: its state and what to do about it, one line; it succeeds when the
// headset is ready.
Outcome DoctorOutcome(const Diagnosis& diagnosis, const std::string& ruleFile) {
    Outcome outcome;
    // Ready is the only state that counts as success; any other also becomes the error code below,
    // so `state` and the error code agree.
    outcome.ok = diagnosis.health == HeadsetHealth::Ready;
    const std::string advice = CommandLineDiagnosisText(diagnosis, ruleFile);
    outcome.text = std::string(ToString(diagnosis.health)) + ": " + advice;
    outcome.fields["state"] = StateCode(diagnosis.health);
    outcome.fields["advice"] = advice;
    if (!outcome.ok) outcome.errorCode = StateCode(diagnosis.health);
    return outcome;
}

// "devices" and "doctor": the headset's state after one about request, and what the request
// brought.
Outcome Diagnose(const AdbDevice& device, const ForwardedPort& forward, ChannelSettings settings,
                 const Request& request, const std::string& ruleFile) {
    const Exchanged info =
        Send(ForServiceCheck(settings), MakeRequest(kSystemInfo), kSystemInfo.capacity);
    // Only the arrival of a reply counts as an answering service. A reply that SystemInfoFromReply
    // cannot use still counts, and merely leaves out the name and system.
    const Diagnosis diagnosis =
        ClassifyListedHeadset(device, forward.Result(), info.status == ExchangeStatus::Replied);
    const std::optional<SystemInfo> about =
        info.status == ExchangeStatus::Replied ? SystemInfoFromReply(info.reply) : std::nullopt;
    if (request.command == Command::Doctor) return DoctorOutcome(diagnosis, ruleFile);
    Outcome outcome;
    // A listing succeeds whatever the state is; the state itself is in the text and the fields.
    outcome.ok = true;
    outcome.text = ToString(diagnosis.health);
    outcome.fields["state"] = StateCode(diagnosis.health);
    if (about) {
        outcome.fields["name"] = HeadsetText(about->module);
        outcome.fields["system"] = HeadsetText(about->system);
        outcome.text += "  " + HeadsetText(about->module) + "  " + HeadsetText(about->system);
    }
    return outcome;
}

// Fails both when no reply came and when the reply holds no system information; ExchangeFailure
// tells the two apart by the status.
Outcome Info(const ChannelSettings& settings) {
    const Exchanged info = Send(settings, MakeRequest(kSystemInfo), kSystemInfo.capacity);
    const std::optional<SystemInfo> about =
        info.status == ExchangeStatus::Replied ? SystemInfoFromReply(info.reply) : std::nullopt;
    if (!about) return ExchangeFailure(info.status, info.owner);
    Outcome outcome;
    outcome.ok = true;
    outcome.fields["name"] = HeadsetText(about->module);
    outcome.fields["system"] = HeadsetText(about->system);
    outcome.fields["sdk"] = about->sdk;
    outcome.text = HeadsetText(about->module) + ", system " + HeadsetText(about->system) +
                   ", SDK " + std::to_string(about->sdk);
    return outcome;
}

// Sets the volume when the request carries one, else reads it. After setting, the outcome repeats
// the number asked for; the headset is not read again.
Outcome Volume(const ChannelSettings& settings, const Request& request) {
    if (request.volume) {
        const Exchanged set =
            Send(settings, SetVolumeRequest(*request.volume), kSetVolume.capacity);
        const std::optional<int> ok =
            set.status == ExchangeStatus::Replied ? OkFromReply(set.reply) : std::nullopt;
        // No value at all is a failed exchange; a value other than 1 is the headset's own refusal,
        // with an error code of its own.
        if (!ok) return ExchangeFailure(set.status, set.owner);
        if (*ok != 1) return Failed("refused", "the headset refused the volume");
        Outcome outcome;
        outcome.ok = true;
        outcome.fields["volume"] = *request.volume;
        outcome.text = "volume set to " + std::to_string(*request.volume);
        return outcome;
    }
    const Exchanged read = Send(settings, ReadVolumeRequest(), kReadVolume.capacity);
    const std::optional<int> volume =
        read.status == ExchangeStatus::Replied ? VolumeFromReply(read.reply) : std::nullopt;
    if (!volume) return ExchangeFailure(read.status, read.owner);
    // The window's slider shows what lies outside its range at its ends; so does this.
    const int shown = std::clamp(*volume, 0, 15);
    Outcome outcome;
    outcome.ok = true;
    // The field carries the clamped number as the text does: a reply of 17 gives 15 in both, and
    // -1 gives 0.
    outcome.fields["volume"] = shown;
    outcome.text = "volume " + std::to_string(shown);
    return outcome;
}

// With `sync`, sets the clock to the PC's time and then reads it back; without, only reads it.
// `outcome` is begun before the set, because it carries the result of that step on to the end.
Outcome Clock(const ChannelSettings& settings, const Request& request) {
    Outcome outcome;
    outcome.ok = true;
    if (request.sync) {
        const Exchanged set =
            Send(settings, SetClockRequest(PcTimeMilliseconds()), kSetClock.capacity);
        // As on the page: any reply is followed by a read of the clock, a confirmed one or not.
        if (set.status != ExchangeStatus::Replied && set.status != ExchangeStatus::Unparsable) {
            return ExchangeFailure(set.status, set.owner);
        }
        // An unreadable reply gives false here, yet the clock is still read below, so the user
        // sees the time along with the failure.
        outcome.ok = set.status == ExchangeStatus::Replied && ClockSetConfirmed(set.reply);
        outcome.fields["synced"] = outcome.ok;
        if (!outcome.ok) outcome.errorCode = "clock_not_confirmed";
    }
    const Exchanged read = Send(settings, MakeRequest(kReadClock), kReadClock.capacity);
    const std::optional<double> time =
        read.status == ExchangeStatus::Replied ? ClockFromReply(read.reply) : std::nullopt;
    if (!time) {
        Outcome failed = ExchangeFailure(read.status, read.owner);
        // The set and the read can end differently. A failed read after a confirmed set still says
        // `synced` true, so a caller knows that the clock was changed.
        if (request.sync) failed.fields["synced"] = outcome.ok;
        return failed;
    }
    // When the time cannot be written as local text, the field is empty and the command still goes
    // on.
    const std::string local = platform::AnsiToUtf8(LocalClockText(*time).value_or(""));
    // The cast drops any fraction, so the field is a whole number.
    outcome.fields["time"] = Json::Int64(static_cast<int64_t>(*time));
    outcome.fields["local"] = local;
    // Three openings: synced, set but not confirmed, and a plain read. The second goes with `ok`
    // false and still shows the time that was read.
    outcome.text = (request.sync ? (outcome.ok ? "clock synced, now " : "clock not confirmed, now ")
                                 : "clock ") +
                   local;
    return outcome;
}

// ReadNetworkList does its own exchange here instead of Send, so every failure gets the same error
// code and the kept message is not used.
Outcome WifiList(const ChannelSettings& settings) {
    KeptMessage owner;
    std::vector<ScanEntry> networks;
    if (!ReadNetworkList(settings, &owner, networks)) {
        return Failed("no_network_list", "the headset did not bring its network list");
    }
    Outcome outcome;
    outcome.ok = true;
    // Made as an array from the start, so that a headset without networks gives an empty list and
    // not null.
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
        // One indented line for each network, with a star on the connected one, for example "*
        // Home  saved  [WPA2]  -50 dBm". Two spaces stand in place of the star on the others, to
        // keep the names in one column.
        outcome.text += "\n  " + std::string(network.connected ? "* " : "  ") + network.ssid +
                        "  " + (network.saved ? "saved" : "not saved") + "  " +
                        HeadsetText(network.capabilities) + "  " + std::to_string(network.level) +
                        " dBm";
    }
    outcome.fields["networks"] = list;
    return outcome;
}

// Switching off is sent without asking for the state first; only switching on asks.
Outcome WifiPower(const ChannelSettings& settings, bool on) {
    if (on) {
        // As the page's switch does: ask first, and switch on only a radio that is not on.
        const Exchanged state = Send(settings, MakeRequest(kWifiState), kWifiState.capacity);
        const std::optional<bool> turn = state.status == ExchangeStatus::Replied
                                             ? WifiStateFromReply(state.reply)
                                             : std::nullopt;
        // An unknown state, from a missing or unreadable reply, counts as not on. The switch
        // request is then sent anyway, and its own result decides the outcome.
        if (turn.value_or(false)) {
            Outcome outcome;
            outcome.ok = true;
            outcome.fields["wifi"] = true;
            outcome.text = "Wi-Fi on";
            return outcome;
        }
    }
    // The kind gives both the request and its capacity, so the two cannot come from different
    // requests.
    const RequestKind& kind = on ? kWifiOn : kWifiOff;
    const Exchanged power = Send(settings, MakeRequest(kind), kind.capacity);
    const std::optional<int> ok =
        power.status == ExchangeStatus::Replied ? OkFromReply(power.reply) : std::nullopt;
    if (!ok) return ExchangeFailure(power.status, power.owner);
    if (*ok != 1)
        return Failed("refused", on ? "the headset did not switch Wi-Fi on"
                                    : "the headset did not switch Wi-Fi off");
    Outcome outcome;
    outcome.ok = true;
    outcome.fields["wifi"] = on;
    outcome.text = on ? "Wi-Fi on" : "Wi-Fi off";
    return outcome;
}

// Joining and forgetting differ only in the request kind, the password and the wording, so they
// share one path and the same reading of the reply.
Outcome WifiNetworkChange(const ChannelSettings& settings, const Request& request) {
    const bool join = request.command == Command::WifiJoin;
    const RequestKind& kind = join ? kJoinNetwork : kForgetNetwork;
    // The password goes along only for a join; for forgetting, the null pointer says that there is
    // none.
    const Exchanged change =
        Send(settings, NetworkRequest(kind, request.ssid, join ? &request.password : nullptr),
             kind.capacity);
    const std::optional<int> ok =
        change.status == ExchangeStatus::Replied ? OkFromReply(change.reply) : std::nullopt;
    if (!ok) return ExchangeFailure(change.status, change.owner);
    if (*ok != 1)
        return Failed("refused", join ? "the headset did not join " + request.ssid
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
    // An empty optional is kept apart from an empty output: the second means that adb ran and said
    // nothing, and is handled below.
    if (!output) return Failed("adb_not_started", "adb could not be started");
    // adb's own result line: the last line it wrote.
    std::string last;
    // In "A\r\nSuccess\r\n" the last character that is not blank is at 9 and the line break before
    // it at 2, so 7 characters from 3 are taken: "Success". With no line break before it, the text
    // is taken from 0.
    size_t end = output->find_last_not_of(" \t\r\n");
    if (end != std::string::npos) {
        const size_t start = output->find_last_of("\r\n", end);
        last = output->substr(start == std::string::npos ? 0 : start + 1,
                              end + 1 - (start == std::string::npos ? 0 : start + 1));
    }
    Outcome outcome;
    // Success is judged on the whole output, not on the last line, which serves only for showing.
    outcome.ok = InstallSucceeded(*output);
    // With no line to show, the text is made up from the result, while the field `adb_output`
    // stays empty.
    outcome.text = last.empty() ? std::string(outcome.ok ? "Success" : "adb said nothing") : last;
    outcome.fields["adb_output"] = last;
    if (!outcome.ok) outcome.errorCode = "install_failed";
    return outcome;
}

// Each answer of the headset waited for at most `answerWait`.
ChannelSettings Bounded(ChannelSettings settings, std::chrono::milliseconds answerWait) {
    // The bound only shortens: with a wait of 2 seconds a timeout of 5 becomes 2, and one of 1
    // stays 1. Each of the three applies by itself, so a whole exchange may take longer than
    // `answerWait`.
    settings.connectTimeout = std::min(settings.connectTimeout, answerWait);
    settings.sendTimeout = std::min(settings.sendTimeout, answerWait);
    settings.receiveTimeout = std::min(settings.receiveTimeout, answerWait);
    return settings;
}

// "devices": how adb reaches the headset, said where it is more than the cable.
Outcome WithTransport(Outcome outcome, const Target& target) {
    // An empty transport means that adb does not list the headset, so there is nothing to add.
    if (target.transport.empty()) return outcome;
    outcome.fields["transport"] = target.transport;
    if (!target.wifiAddress.empty()) outcome.fields["wifi_address"] = target.wifiAddress;
    if (target.transport != kTransportUsb)
        outcome.text += "  (" + target.transport + " " + target.wifiAddress + ")";
    return outcome;
}

// Declared ahead because RunOnHeadset calls it, while its body comes last. The later unnamed
// namespace is the same one as this, so both name one function.
Outcome RunCommand(const AdbBridge& adb, const Target& target, const Request& request,
                   const std::string& ruleFile);

}  // namespace

// Skips blank lines and leading blanks, then takes the text up to the next line break: "\n error:
// x\r\nmore" gives "error: x". Without a further line break the count is larger than what is left,
// and substr stops at the end.
std::string FirstLine(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// Sets only the code and the text. `ok` keeps its default, and callers add fields such as `state`
// afterwards.
Outcome Failed(std::string code, std::string text) {
    Outcome outcome;
    outcome.errorCode = std::move(code);
    outcome.text = std::move(text);
    return outcome;
}

// Tests the way to the service in two steps, forward and answer, and reports each, so a caller can
// see which one failed. The forward lasts only for this call.
ServiceCheck CheckService(const AdbBridge& adb, const std::string& address,
                          std::chrono::milliseconds answerWait) {
    ServiceCheck check;
    const ForwardedPort forward(adb, address);
    check.forward = forward.Result();
    check.forwarded = forward.Port().has_value();
    // No request is sent without a port; `forward` already holds what adb said.
    if (!check.forwarded) return check;
    ChannelSettings settings;
    settings.port = *forward.Port();
    const Exchanged info = Send(ForServiceCheck(Bounded(settings, answerWait)),
                                MakeRequest(kSystemInfo), kSystemInfo.capacity);
    // Any reply proves that the service is there; its content is not looked at.
    check.answered = info.status == ExchangeStatus::Replied;
    return check;
}

// Takes over every forward held at this moment and removes them. It locks a mutex, so call it from
// an ordinary thread and not from inside a POSIX signal handler. A second call finds only what was
// added since, which is nothing once the flag is set.
void RemoveHeldForwards(const AdbBridge& adb) {
    std::set<std::pair<std::string, uint16_t>> held;
    {
        std::lock_guard lock(Held().mutex);
        // Set under the same lock as the swap: a ForwardedPort gets its pair into the set before
        // this, or sees the flag and removes its forward itself.
        Held().interrupted = true;
        held.swap(Held().held);
    }
    // Works on the local set with the lock released, so destructors in other threads can find
    // their pair gone and go on without waiting for adb.
    for (const auto& [address, port] : held) adb.RemoveForward(address, port);
}

// The fixed word for a state, used both as the field `state` and as the error code, apart from the
// readable text of ToString. The switch has no default, so a compiler can warn when a new state
// lacks its word.
const char* StateCode(HeadsetHealth health) {
    switch (health) {
        case HeadsetHealth::NoHeadset:
            return "no_headset";
        case HeadsetHealth::AdbMissing:
            return "adb_missing";
        case HeadsetHealth::NoPermission:
            return "no_permission";
        case HeadsetHealth::Unauthorized:
            return "unauthorized";
        case HeadsetHealth::NotListed:
            return "not_listed";
        case HeadsetHealth::Offline:
            return "offline";
        case HeadsetHealth::ServerClash:
            return "adb_server_clash";
        case HeadsetHealth::SeveralDevices:
            return "several_devices";
        case HeadsetHealth::PortTaken:
            return "port_taken";
        case HeadsetHealth::ForwardFailed:
            return "forward_failed";
        case HeadsetHealth::ServiceSilent:
            return "service_silent";
        case HeadsetHealth::WifiUnreachable:
            return "wifi_unreachable";
        case HeadsetHealth::WifiOffline:
            return "wifi_offline";
        case HeadsetHealth::Ready:
            return "ready";
    }
    // Reached only by a value that is none of the cases above.
    return "unknown";
}

// Adds the transport for "devices" alone, whatever state the headset is in, since RunCommand
// itself does not deal with it.
Outcome RunOnHeadset(const AdbBridge& adb, const Target& target, const Request& request,
                     const std::string& ruleFile) {
    Outcome outcome = RunCommand(adb, target, request, ruleFile);
    return request.command == Command::Devices ? WithTransport(std::move(outcome), target)
                                               : outcome;
}

namespace {

// Checks from the cheapest to the dearest: adb's list, the state in it, the forwarded port, the
// service. The first one that fails decides the outcome, and "doctor" turns each into its advice
// by way of DoctorOutcome.
Outcome RunCommand(const AdbBridge& adb, const Target& target, const Request& request,
                   const std::string& ruleFile) {
    const bool listing = request.command == Command::Devices || request.command == Command::Doctor;
    // A headset named with --device that adb does not list. This fails for "devices" too, unlike a
    // listed headset in a poor state.
    if (!target.device) {
        Diagnosis missing;
        missing.health = HeadsetHealth::NotListed;
        if (request.command == Command::Doctor) return DoctorOutcome(missing, ruleFile);
        Outcome outcome = Failed(StateCode(missing.health), "adb does not list this headset");
        outcome.fields["state"] = StateCode(missing.health);
        return outcome;
    }
    const AdbDevice& device = *target.device;
    // The two empty values say that neither a forward nor the service has been tried yet, so this
    // judges adb's line alone. Ready here means only that it is worth going on.
    const Diagnosis listed = ClassifyListedHeadset(device, std::nullopt, std::nullopt);
    if (listed.health != HeadsetHealth::Ready) {
        if (request.command == Command::Doctor) return DoctorOutcome(listed, ruleFile);
        Outcome outcome =
            Failed(StateCode(listed.health), std::string(ToString(listed.health)) + ": " +
                                                 CommandLineDiagnosisText(listed, ruleFile));
        outcome.fields["state"] = StateCode(listed.health);
        // A listing reports the state; only the other commands fail on it.
        if (request.command == Command::Devices) {
            outcome.ok = true;
            outcome.errorCode.clear();
            outcome.text = ToString(listed.health);
        }
        return outcome;
    }
    // An install needs adb alone, no port.
    if (request.command == Command::Install) return Install(adb, target.address, request);
    // Has to live until the return: every exchange below goes through this port, and the
    // destructor removes the forward on each way out.
    const ForwardedPort forward(adb, target.address);
    if (!forward.Port()) {
        Diagnosis diagnosis = ClassifyListedHeadset(device, forward.Result(), std::nullopt);
        // Without a port the headset cannot be called ready, whatever the classification says, for
        // instance after an interrupted run whose forward had succeeded. Only a server clash keeps
        // its own state, because its advice is more exact.
        if (diagnosis.health != HeadsetHealth::ServerClash)
            diagnosis.health = HeadsetHealth::ForwardFailed;
        if (request.command == Command::Doctor) return DoctorOutcome(diagnosis, ruleFile);
        // A clash is explained with the diagnosis text; any other failure shows the first line of
        // adb's own answer.
        Outcome outcome =
            diagnosis.health == HeadsetHealth::ServerClash
                ? Failed(StateCode(diagnosis.health),
                         std::string(ToString(diagnosis.health)) + ": " +
                             CommandLineDiagnosisText(diagnosis, ruleFile))
                : Failed(StateCode(diagnosis.health),
                         "adb could not forward a port: " + FirstLine(forward.Result().output));
        outcome.fields["state"] = StateCode(diagnosis.health);
        return outcome;
    }
    ChannelSettings settings;
    settings.port = *forward.Port();
    // No one answer of the headset is waited for longer than the user allows.
    settings = Bounded(settings, request.answerWait);
    // Both listing commands judge the service by one about request, so they share Diagnose and do
    // not reach the switch.
    if (listing) return Diagnose(device, forward, settings, request, ruleFile);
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
        // Devices, Doctor and Install have returned before this point, and the update and wireless
        // commands have no exchange here; they are named so that the switch covers them without a
        // default.
        case Command::Devices:
        case Command::Doctor:
        case Command::Install:
        case Command::UpdateOta:
        case Command::UpdateFlash:
        case Command::WirelessOn:
        case Command::WirelessOff:
        case Command::WirelessPair:
        case Command::WirelessStatus:
            break;
    }
    return Failed("internal", "?");
}

}  // namespace
}  // namespace lumo::ctl
