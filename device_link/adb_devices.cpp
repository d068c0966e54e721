/*
 * Turns adb's device listing into records in one pass over its lines. Past the header, a line's
 * words fall into serial, state and details, with the first known detail key ending the state.
 * Words are views into the caller's text; only what a record keeps is copied.
 */
#include "device_link/adb_devices.h"

namespace lumo {
namespace {

constexpr std::string_view kHeader = "List of devices attached";

// The words of the long listing that follow the state.
bool IsDetail(std::string_view word) {
    // The colon is part of the key, so the state "device" is not taken for the detail "device:".
    for (std::string_view key :
         {"usb:", "product:", "model:", "device:", "transport_id:", "features:"}) {
        if (word.substr(0, key.size()) == key) return true;
    }
    return false;
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        const size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
        if (at > start) words.push_back(text.substr(start, at - start));
    }
    return words;
}

}  // namespace

std::vector<AdbDevice> ParseAdbDevices(std::string_view listing) {
    std::vector<AdbDevice> devices;
    bool listed = false;
    size_t start = 0;
    while (start < listing.size()) {
        // Lines end at LF, CRLF or a lone CR.
        size_t end = listing.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view line = listing.substr(start, end - start);
        // After a CR the LF of a CRLF yields an empty line, skipped below; after an unterminated
        // last line this passes the size and ends the loop.
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '*') continue;
        if (line == kHeader) {
            listed = true;
            continue;
        }
        if (!listed) continue;
        // adb names a device that gives no serial this way, blanks and all.
        constexpr std::string_view kNoSerial = "(no serial number)";
        AdbDevice device;
        // Taken off before the split, or "(no" would become the serial and "serial number)" part
        // of the state.
        if (line.substr(0, kNoSerial.size()) == kNoSerial) {
            device.serial = std::string(kNoSerial);
            line.remove_prefix(kNoSerial.size());
        }
        std::vector<std::string_view> words = Words(line);
        if (device.serial.empty()) {
            if (words.empty()) continue;
            device.serial = std::string(words[0]);
            words.erase(words.begin());
        }
        // With or without a serial word, the state now starts at index 1: "X1 device usb:1-2"
        // becomes "", "device", "usb:1-2".
        words.insert(words.begin(), std::string_view());  // the serial's place
        size_t word = 1;
        for (; word < words.size() && !IsDetail(words[word]); ++word) {
            if (!device.state.empty()) device.state += ' ';
            device.state += words[word];
        }
        for (; word < words.size(); ++word) {
            if (words[word].substr(0, 4) == "usb:") device.usbPath = std::string(words[word]);
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace lumo
