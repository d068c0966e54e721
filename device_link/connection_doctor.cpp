/*
 * Turns what was observed of adb and the headset's service into one Diagnosis, without running adb
 * or opening a connection itself. Classify starts from the raw observations of a lone headset,
 * ClassifyListedHeadset from a single parsed line of the listing. Both consult the listed state
 * only when the forward did not take effect, then share ClassifyBeyondAdb for the forward and the
 * service's answer. The first test that matches decides, so the order of the tests is part of the
 * result. Several failures are told apart only by fragments of adb's output, so those strings must
 * match its wording.
 */
#include "device_link/connection_doctor.h"

#include <algorithm>
#include <cctype>

#include "device_link/usb_presence_watcher.h"

namespace lumo {
namespace {

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

bool StartsWith(const std::string& text, std::string_view start) {
    return text.compare(0, start.size(), start) == 0;
}

// Ignores case. The sizes are compared first because this form of std::equal reads as many
// characters from `b` as `a` has.
bool SameSerial(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // toupper is undefined for negative values, which a plain char can hold, hence the
               // casts.
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// adb names a device whose serial it could not read by question marks (older versions).
bool UnreadSerial(const std::string& serial) {
    // all_of is true for an empty range, so without the first test an empty serial would pass for
    // an unread one.
    return !serial.empty() &&
           std::all_of(serial.begin(), serial.end(), [](char c) { return c == '?'; });
}

bool VersionMismatch(const std::string& output) {
    return Contains(output, "doesn't match this client");
}

// What keeps adb from using a headset it lists in this state; nothing for "device".
std::optional<HeadsetHealth> ListedStateHealth(const AdbDevice& headset) {
    // Matched as a prefix, because adb may add a reason after these words.
    if (StartsWith(headset.state, "no permissions")) return HeadsetHealth::NoPermission;
    if (headset.state == "unauthorized") return HeadsetHealth::Unauthorized;
    // Any other state, an empty one included, counts as Offline.
    if (headset.state != "device") return HeadsetHealth::Offline;
    return std::nullopt;
}

}  // namespace

const char* ToString(HeadsetHealth health) {
    switch (health) {
        case HeadsetHealth::NoHeadset:
            return "no headset";
        case HeadsetHealth::AdbMissing:
            return "adb missing";
        case HeadsetHealth::NoPermission:
            return "no permission";
        case HeadsetHealth::Unauthorized:
            return "unauthorized";
        case HeadsetHealth::NotListed:
            return "not listed";
        case HeadsetHealth::Offline:
            return "offline";
        case HeadsetHealth::ServerClash:
            return "adb server clash";
        case HeadsetHealth::SeveralDevices:
            return "several devices";
        case HeadsetHealth::PortTaken:
            return "port taken";
        case HeadsetHealth::ForwardFailed:
            return "forward failed";
        case HeadsetHealth::ServiceSilent:
            return "service silent";
        case HeadsetHealth::WifiUnreachable:
            return "wifi unreachable";
        case HeadsetHealth::WifiOffline:
            return "wifi offline";
        case HeadsetHealth::Ready:
            return "ready";
    }
    // Only a value outside the enumerators gets here. With no default case, a compiler can warn
    // when a new one is left without a name.
    return "?";
}

// ServiceSilent and WifiOffline are not among them, so a caller that wants to look at those again
// must arrange it separately.
bool ChangesBySelf(HeadsetHealth health) {
    return health == HeadsetHealth::NoPermission || health == HeadsetHealth::Unauthorized ||
           health == HeadsetHealth::Offline || health == HeadsetHealth::NotListed;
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

// Unlike the port test, this one needs a failure too: adb can print the mismatch, replace the
// other server and still succeed.
bool ForwardFoundServerClash(const AdbBridge::Result& forward) {
    return !forward.Succeeded() && VersionMismatch(forward.output);
}

namespace {

// Once adb can use the headset: the forward, then the service.
Diagnosis ClassifyBeyondAdb(const std::optional<AdbBridge::Result>& forward,
                            const std::optional<platform::TcpPortOwner>& portOwner,
                            std::optional<bool> serviceAnswered) {
    // The specific reasons come before the plain ForwardFailed, which would otherwise swallow
    // them.
    Diagnosis diagnosis;
    if (forward && ForwardFoundServerClash(*forward)) {
        diagnosis.health = HeadsetHealth::ServerClash;
    } else if (forward && !forward->Succeeded() &&
               Contains(forward->output, "more than one device")) {
        // adb needs to be told which device; the window's forward names none.
        diagnosis.health = HeadsetHealth::SeveralDevices;
    } else if (forward && ForwardFoundPortTaken(*forward)) {
        // Reached even with exit code 0 when the output says the address could not be bound.
        diagnosis.health = HeadsetHealth::PortTaken;
        diagnosis.portOwner = portOwner;
    } else if (forward && !forward->Succeeded()) {
        // Nothing was forwarded: whatever answers on the port is not this headset's service.
        diagnosis.health = HeadsetHealth::ForwardFailed;
    } else if (serviceAnswered.has_value() && !*serviceAnswered) {
        diagnosis.health = HeadsetHealth::ServiceSilent;
    } else {
        // Ready means that no failure was observed: an absent forward or an absent answer does not
        // count against it.
        diagnosis.health = HeadsetHealth::Ready;
    }
    return diagnosis;
}

}  // namespace

Diagnosis Classify(const HeadsetObservations& seen) {
    Diagnosis diagnosis;
    // The default health is NoHeadset, so whatever else was observed is ignored here.
    if (!seen.onUsb) return diagnosis;
    // A forward that succeeded needs the headset online and authorized: what adb lists can
    // only say the same.
    const bool forwarded =
        seen.forward && seen.forward->Succeeded() && !ForwardFoundPortTaken(*seen.forward);
    // A listing that says "offline" beside a forward that succeeded is therefore passed over, and
    // the service's answer decides.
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
            // On USB, but adb does not see it: a headset offers adb only with USB debugging on.
            diagnosis.health = HeadsetHealth::NotListed;
            return diagnosis;
        }
        if (const std::optional<HeadsetHealth> unusable = ListedStateHealth(*headset)) {
            diagnosis.health = *unusable;
            return diagnosis;
        }
    }
    // Reached with a forward in effect or a headset listed as "device". In the latter case a
    // forward that failed with unrecognised output ends as ForwardFailed.
    return ClassifyBeyondAdb(seen.forward, seen.portOwner, seen.serviceAnswered);
}

Diagnosis ClassifyListedHeadset(const AdbDevice& headset,
                                const std::optional<AdbBridge::Result>& forward,
                                std::optional<bool> serviceAnswered) {
    const bool forwarded = forward && forward->Succeeded() && !ForwardFoundPortTaken(*forward);
    if (!forwarded) {
        // The listed state outranks the forward's error: an "unauthorized" headset whose forward
        // failed with "more than one device" is Unauthorized, not SeveralDevices.
        if (const std::optional<HeadsetHealth> unusable = ListedStateHealth(headset)) {
            Diagnosis diagnosis;
            diagnosis.health = *unusable;
            return diagnosis;
        }
    }
    // No port owner is passed on, so a PortTaken from here never names the program holding the
    // port.
    return ClassifyBeyondAdb(forward, std::nullopt, serviceAnswered);
}

}  // namespace lumo
