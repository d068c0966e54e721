#include "lumoctl/fleet.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "device_link/connection_doctor.h"

namespace lumo::ctl {

std::string AddressOf(const AdbDevice& device) {
    return device.usbPath.empty() ? device.serial : device.usbPath;
}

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
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b;
}

std::vector<Target> SelectTargets(const std::vector<AdbDevice>& listed, const Selection& selection,
                                  bool& ambiguous) {
    ambiguous = false;
    std::vector<AdbDevice> headsets;
    for (const AdbDevice& device : listed) {
        if (IsHeadset(device)) headsets.push_back(device);
    }
    std::vector<Target> targets;
    const auto already = [&targets](const std::string& address) {
        return std::any_of(targets.begin(), targets.end(),
                           [&address](const Target& target) { return target.address == address; });
    };
    if (selection.all) {
        for (const AdbDevice& headset : headsets) {
            if (!already(AddressOf(headset)))
                targets.push_back(Target{AddressOf(headset), headset});
        }
    } else if (!selection.devices.empty()) {
        for (const std::string& address : selection.devices) {
            if (already(address)) continue;
            Target target{address, std::nullopt};
            for (const AdbDevice& device : listed) {
                if (AddressOf(device) == address) target.device = device;
            }
            targets.push_back(std::move(target));
        }
    } else if (headsets.size() == 1) {
        targets.push_back(Target{AddressOf(headsets.front()), headsets.front()});
    } else if (headsets.size() > 1) {
        ambiguous = true;
    }
    std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
        return AddressBefore(a.address, b.address);
    });
    return targets;
}

void RunInOrder(size_t count, int jobs, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& done) {
    std::mutex mutex;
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
            work(index);
            std::lock_guard lock(mutex);
            finished[index] = true;
            while (nextToReport < count && finished[nextToReport]) done(nextToReport++);
        }
    };
    const size_t threads = std::min(count, static_cast<size_t>(std::max(jobs, 1)));
    std::vector<std::thread> pool;
    for (size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
    if (threads > 0) worker();
    for (std::thread& thread : pool) thread.join();
}

}  // namespace lumo::ctl
