#include "device_link/connection_doctor.h"

#include <algorithm>
#include <cctype>

#include "device_link/message_index.h"
#include "device_link/usb_presence_watcher.h"

namespace lumo {
namespace {

constexpr const char* kHeadsetSerial = "0123456789ABCDEF";
constexpr const char* kDevicesCommandLine = "adb devices -l";

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

bool StartsWith(const std::string& text, std::string_view start) {
    return text.compare(0, start.size(), start) == 0;
}

bool SameSerial(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// adb names a device whose serial it could not read by question marks (older versions).
bool UnreadSerial(const std::string& serial) {
    return !serial.empty() && std::all_of(serial.begin(), serial.end(), [](char c) { return c == '?'; });
}

bool VersionMismatch(const std::string& output) { return Contains(output, "doesn't match this client"); }

// Nothing of the service's failure may reach the screen from here: the diagnosis says it.
class QuietOwner : public device_link::ChannelOwner {
public:
    void ShowChannelMessage(const std::string&, const std::string&) override {}
};

// What keeps adb from using a headset it lists in this state; nothing for "device".
std::optional<HeadsetHealth> ListedStateHealth(const AdbDevice& headset) {
    if (StartsWith(headset.state, "no permissions")) return HeadsetHealth::NoPermission;
    if (headset.state == "unauthorized") return HeadsetHealth::Unauthorized;
    if (headset.state != "device") return HeadsetHealth::Offline;
    return std::nullopt;
}

}  // namespace

const char* ToString(HeadsetHealth health) {
    switch (health) {
        case HeadsetHealth::NoHeadset: return "no headset";
        case HeadsetHealth::AdbMissing: return "adb missing";
        case HeadsetHealth::NoPermission: return "no permission";
        case HeadsetHealth::Unauthorized: return "unauthorized";
        case HeadsetHealth::Offline: return "offline";
        case HeadsetHealth::ServerClash: return "adb server clash";
        case HeadsetHealth::SeveralDevices: return "several devices";
        case HeadsetHealth::PortTaken: return "port taken";
        case HeadsetHealth::ServiceSilent: return "service silent";
        case HeadsetHealth::Ready: return "ready";
    }
    return "?";
}

bool ChangesBySelf(HeadsetHealth health) {
    return health == HeadsetHealth::NoPermission || health == HeadsetHealth::Unauthorized ||
           health == HeadsetHealth::Offline;
}

const AdbDevice* FindHeadset(const std::vector<AdbDevice>& devices) {
    for (const AdbDevice& device : devices) {
        if (SameSerial(device.serial, kHeadsetSerial)) return &device;
    }
    for (const AdbDevice& device : devices) {
        if (UnreadSerial(device.serial)) return &device;
    }
    return nullptr;
}

bool IsHeadset(const AdbDevice& device) {
    return SameSerial(device.serial, kHeadsetSerial) || UnreadSerial(device.serial);
}

bool ForwardFoundPortTaken(const AdbBridge::Result& forward) {
    // Whatever the exit code says: an adb that could not bind has forwarded nothing.
    return Contains(forward.output, "cannot bind") &&
           (Contains(forward.output, "Address already in use") || Contains(forward.output, "(98)"));
}

bool ForwardFoundServerClash(const AdbBridge::Result& forward) {
    return !forward.Succeeded() && VersionMismatch(forward.output);
}

namespace {

// Once adb can use the headset: the forward, then the service.
Diagnosis ClassifyBeyondAdb(const std::optional<AdbBridge::Result>& forward,
                            const std::optional<platform::TcpPortOwner>& portOwner,
                            std::optional<bool> serviceAnswered) {
    Diagnosis diagnosis;
    if (forward && ForwardFoundServerClash(*forward)) {
        diagnosis.health = HeadsetHealth::ServerClash;
    } else if (forward && !forward->Succeeded() && Contains(forward->output, "more than one device")) {
        // adb needs to be told which device; the window's forward names none.
        diagnosis.health = HeadsetHealth::SeveralDevices;
    } else if (forward && ForwardFoundPortTaken(*forward)) {
        diagnosis.health = HeadsetHealth::PortTaken;
        diagnosis.portOwner = portOwner;
    } else if (serviceAnswered.has_value() && !*serviceAnswered) {
        diagnosis.health = HeadsetHealth::ServiceSilent;
    } else {
        diagnosis.health = HeadsetHealth::Ready;
    }
    return diagnosis;
}

}  // namespace

Diagnosis Classify(const HeadsetObservations& seen) {
    Diagnosis diagnosis;
    if (!seen.onUsb) return diagnosis;
    // A forward that succeeded needs the headset online and authorized: what adb lists can
    // only say the same.
    const bool forwarded = seen.forward && seen.forward->Succeeded() && !ForwardFoundPortTaken(*seen.forward);
    if (!forwarded) {
        if (!seen.devices || !seen.devices->started) {
            diagnosis.health = HeadsetHealth::AdbMissing;
            return diagnosis;
        }
        if (seen.devices->exitCode != 0) {
            diagnosis.health = VersionMismatch(seen.devices->output) ? HeadsetHealth::ServerClash
                                                                      : HeadsetHealth::AdbMissing;
            return diagnosis;
        }
        const std::vector<AdbDevice> devices = ParseAdbDevices(seen.devices->output);
        const AdbDevice* headset = FindHeadset(devices);
        if (headset == nullptr) {
            // On USB but not (yet) among adb's devices: its transport is still coming up.
            diagnosis.health = HeadsetHealth::Offline;
            return diagnosis;
        }
        if (const std::optional<HeadsetHealth> unusable = ListedStateHealth(*headset)) {
            diagnosis.health = *unusable;
            return diagnosis;
        }
    }
    return ClassifyBeyondAdb(seen.forward, seen.portOwner, seen.serviceAnswered);
}

Diagnosis ClassifyListedHeadset(const AdbDevice& headset, const std::optional<AdbBridge::Result>& forward,
                                std::optional<bool> serviceAnswered) {
    const bool forwarded = forward && forward->Succeeded() && !ForwardFoundPortTaken(*forward);
    if (!forwarded) {
        if (const std::optional<HeadsetHealth> unusable = ListedStateHealth(headset)) {
            Diagnosis diagnosis;
            diagnosis.health = *unusable;
            return diagnosis;
        }
    }
    return ClassifyBeyondAdb(forward, std::nullopt, serviceAnswered);
}

ConnectionDoctor::ConnectionDoctor(AdbBridge adb, device_link::ChannelSettings settings)
    : adb_(std::move(adb)), settings_(std::move(settings)) {}

AdbBridge::Result ConnectionDoctor::ListDevices() const { return adb_.Run(kDevicesCommandLine); }

HeadsetObservations ConnectionDoctor::SeeAdb(bool onUsb) const {
    HeadsetObservations seen;
    seen.onUsb = onUsb;
    if (onUsb) seen.devices = ListDevices();
    return seen;
}

Diagnosis ConnectionDoctor::CheckAdb(bool onUsb) const {
    Diagnosis diagnosis = Classify(SeeAdb(onUsb));
    diagnosis.port = settings_.port;
    return diagnosis;
}

Diagnosis ConnectionDoctor::Finish(HeadsetObservations seen) const {
    Diagnosis diagnosis = Classify(seen);
    // Only a headset adb can talk to is worth a look at the service; a taken port, at who
    // holds it.
    if (diagnosis.health == HeadsetHealth::PortTaken) {
        seen.portOwner = platform::FindTcpPortOwner(settings_.port);
        diagnosis = Classify(seen);
    } else if (diagnosis.health == HeadsetHealth::Ready) {
        seen.serviceAnswered = ServiceAnswers();
        diagnosis = Classify(seen);
    }
    diagnosis.port = settings_.port;
    return diagnosis;
}

Diagnosis ConnectionDoctor::CheckAfterPreparation(bool onUsb, const AdbBridge::Result& forward) const {
    HeadsetObservations seen;
    seen.onUsb = onUsb;
    seen.forward = forward;
    // Only a failed forward needs adb's list to tell why.
    if (onUsb && !forward.Succeeded()) seen.devices = ListDevices();
    return Finish(std::move(seen));
}

Diagnosis ConnectionDoctor::CheckAll(bool onUsb) const {
    HeadsetObservations seen = SeeAdb(onUsb);
    if (Classify(seen).health == HeadsetHealth::Ready) seen.forward = adb_.Forward();
    return Finish(std::move(seen));
}

bool ConnectionDoctor::ServiceAnswers() const {
    // The forwarded port is local: a service that answers does so at once, and a check must
    // not hold whoever waits for it (a closing window) for long.
    device_link::ChannelSettings settings = settings_;
    constexpr std::chrono::milliseconds kCheckLimit{2000};
    settings.connectTimeout = std::min(settings.connectTimeout, kCheckLimit);
    settings.receiveTimeout = std::min(settings.receiveTimeout, kCheckLimit);
    device_link::DeviceChannel channel(settings);
    QuietOwner quiet;
    Json::Value reply;
    return channel.Exchange(&quiet, device_link::MakeRequest(device_link::kSystemInfo),
                            device_link::kSystemInfo.capacity, reply) == device_link::ExchangeStatus::Replied;
}

}  // namespace lumo
