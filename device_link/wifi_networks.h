#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace lumo {

// One network of the headset's scan list, as its block reports it.
struct ScanEntry {
    std::string ssid;  // UTF-8
    bool connected = false;
    std::string capabilities;  // shown as received
    int level = 0;             // dBm
    bool saved = false;        // the headset holds a configuration for it
};

// The networks of a scan-list block ("wifi" array), the connected ones first and the others
// in the order received. A missing member reads as empty, false or 0. False (and nothing
// taken) if a member has a type that cannot be read, as for a block that did not parse.
bool ReadScanList(const Json::Value& block, std::vector<ScanEntry>& entries);

// "优" above -60 dBm, "良" from -89 to -60, "差" below -89.
const char* SignalText(int level);

}  // namespace lumo
