/*
 * Decides which headsets a command goes to and runs work on several of them at once. UsbPathsToAsk
 * names the USB headsets whose Wi-Fi address has to be read first; SelectTargets then looks those
 * addresses up by USB path to see that a USB line and a Wi-Fi line of adb are one headset. The
 * chosen targets come out sorted by AddressBefore. RunInOrder knows nothing of headsets: it hands
 * out indexes to threads and reports them in index order.
 */
#include "lumoctl/fleet.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "device_link/connection_doctor.h"
#include "device_link/wireless.h"

namespace lumo::ctl {

std::string AddressOf(const AdbDevice& device) {
    return device.usbPath.empty() ? device.serial : device.usbPath;
}

// Walks both strings together, taking a run of digits as one number and other characters one by
// one. "usb:1-2" and "usb:1-10" match up to the last number, where "2" has one digit and "10" has
// two, so the first goes before.
bool AddressBefore(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && digit(a[endA])) ++endA;
            while (endB < b.size() && digit(b[endB])) ++endB;
            // Numbers compare by value: without leading zeros, the longer is the greater.
            std::string_view numberA(a.data() + i, endA - i);
            std::string_view numberB(b.data() + j, endB - j);
            while (numberA.size() > 1 && numberA.front() == '0') numberA.remove_prefix(1);
            while (numberB.size() > 1 && numberB.front() == '0') numberB.remove_prefix(1);
            if (numberA.size() != numberB.size()) return numberA.size() < numberB.size();
            if (numberA != numberB) return numberA < numberB;
            // Equal in value but perhaps not in length ("01" and "1"), so each side skips its own
            // run.
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // At least one string is used up here; if the other has something left, the used-up one goes
    // first.
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    // Equal by value, as "usb:1-01" and "usb:1-1": the plain comparison decides, so only identical
    // strings tie.
    return a < b;
}

namespace {

bool Listed(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool IsWirelessHeadset(const AdbDevice& device, const WirelessKnowledge& wireless) {
    return wireless::IsAddressSerial(device.serial) &&
           Listed(wireless.headsetSerials, device.serial);
}

// Empty when the serial does not parse as an endpoint.
std::string HostOf(const std::string& serial) {
    const std::optional<wireless::Endpoint> endpoint = wireless::ParseEndpoint(serial);
    return endpoint ? endpoint->host : std::string();
}

}  // namespace

std::vector<Target> SelectTargets(const std::vector<AdbDevice>& listed, const Selection& selection,
                                  bool& ambiguous, const WirelessKnowledge& wireless) {
    ambiguous = false;
    // Every headset once: those on USB (with the Wi-Fi side they may also have), then those
    // on Wi-Fi alone.
    std::vector<Target> headsets;
    std::vector<std::string> joined;  // headset serials reached over USB as well
    for (const AdbDevice& device : listed) {
        if (!IsHeadset(device)) continue;
        Target headset{AddressOf(device), device, kTransportUsb, {}};
        if (const auto known = wireless.wifiAddressOf.find(device.usbPath);
            !device.usbPath.empty() && known != wireless.wifiAddressOf.end()) {
            headset.wifiAddress = known->second;
            for (const AdbDevice& other : listed) {
                if (IsWirelessHeadset(other, wireless) && HostOf(other.serial) == known->second) {
                    headset.transport = kTransportBoth;
                    // Kept so that the Wi-Fi pass below skips this serial; otherwise one headset
                    // would count as two and make the choice ambiguous.
                    joined.push_back(other.serial);
                }
            }
        }
        headsets.push_back(std::move(headset));
    }
    for (const AdbDevice& device : listed) {
        if (IsWirelessHeadset(device, wireless) && !Listed(joined, device.serial))
            headsets.push_back(
                Target{device.serial, device, kTransportWifi, HostOf(device.serial)});
    }

    std::vector<Target> targets;
    const auto already = [&targets](const std::string& address) {
        return std::any_of(targets.begin(), targets.end(),
                           [&address](const Target& target) { return target.address == address; });
    };
    if (selection.all) {
        for (const Target& headset : headsets) {
            if (!already(headset.address)) targets.push_back(headset);
        }
    } else if (!selection.devices.empty()) {
        for (const std::string& address : selection.devices) {
            if (already(address)) continue;
            // Device and transport stay empty unless a line of adb matches below.
            Target target{address, std::nullopt, {}, {}};
            for (const AdbDevice& device : listed) {
                if (AddressOf(device) != address) continue;
                target.device = device;
                target.transport =
                    wireless::IsAddressSerial(device.serial) ? kTransportWifi : kTransportUsb;
                if (target.transport == kTransportWifi) target.wifiAddress = HostOf(device.serial);
            }
            for (const Target& headset : headsets) {
                // The headset by its USB path, or by the Wi-Fi side of one also on USB.
                const bool same =
                    headset.address == address ||
                    (headset.transport == kTransportBoth &&
                     HostOf(address) == headset.wifiAddress && Listed(joined, address));
                if (!same) continue;
                // Only the transport and the Wi-Fi address are replaced. The address stays as the
                // user gave it, so adb is still given the side that was named.
                target.transport = headset.transport;
                target.wifiAddress = headset.wifiAddress;
            }
            targets.push_back(std::move(target));
        }
    } else if (headsets.size() == 1) {
        targets.push_back(headsets.front());
    } else if (headsets.size() > 1) {
        // With no headset at all the result is empty too, but `ambiguous` stays false, which tells
        // the two cases apart.
        ambiguous = true;
    }
    std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
        return AddressBefore(a.address, b.address);
    });
    return targets;
}

std::vector<std::string> UsbPathsToAsk(const std::vector<AdbDevice>& listed,
                                       const Selection& selection,
                                       const WirelessKnowledge& wireless) {
    std::vector<std::string> paths;
    // Without a listed Wi-Fi headset there is nothing to join, so no USB headset needs asking.
    if (std::none_of(listed.begin(), listed.end(), [&](const AdbDevice& device) {
            return IsWirelessHeadset(device, wireless);
        })) {
        return paths;
    }
    for (const AdbDevice& device : listed) {
        // Only a headset adb can use answers over USB.
        if (!IsHeadset(device) || device.usbPath.empty() || device.state != "device") continue;
        if (!selection.all && !selection.devices.empty() &&
            !Listed(selection.devices, device.usbPath))
            continue;
        if (!Listed(paths, device.usbPath)) paths.push_back(device.usbPath);
    }
    return paths;
}

void RunInOrder(size_t count, int jobs, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& done) {
    std::mutex mutex;
    // vector<bool> packs its flags together, so even writes to different indexes need the mutex.
    std::vector<bool> finished(count, false);
    size_t nextToStart = 0;
    size_t nextToReport = 0;
    const auto worker = [&] {
        for (;;) {
            size_t index;
            {
                std::lock_guard lock(mutex);
                if (nextToStart == count) return;
                index = nextToStart++;
            }
            // Runs outside the lock, or the jobs would wait for one another. No exception may
            // escape it: in a pool thread that ends the program.
            work(index);
            std::lock_guard lock(mutex);
            // If index 1 ends before index 0, its flag waits; the thread that ends index 0 then
            // reports both. So `done` runs on whichever thread closes the gap.
            finished[index] = true;
            while (nextToReport < count && finished[nextToReport]) done(nextToReport++);
        }
    };
    // At least one job and no more threads than items: count 3 gives 3 threads with jobs 8 and 1
    // with jobs 0; count 0 gives none.
    const size_t threads = std::min(count, static_cast<size_t>(std::max(jobs, 1)));
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a worker too.
    for (size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
    if (threads > 0) worker();
    // The workers use this function's locals by reference, so they must end before it returns.
    for (std::thread& thread : pool) thread.join();
}

}  // namespace lumo::ctl
