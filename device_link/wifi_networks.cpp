/*
 * Turns a scan-list reply into ScanEntry records and rates signal levels. Elements are read
 * through a ReplyFields each into a local list, which replaces the caller's only once everything
 * has converted.
 */
#include "device_link/wifi_networks.h"

#include <algorithm>

#include "device_link/reply_fields.h"
#include "platform/translatable.h"

namespace lumo {

bool ReadScanList(const Json::Value& block, std::vector<ScanEntry>& entries) {
    device_link::ReplyFields fields(block);
    if (!fields.Usable()) return false;
    const Json::Value* list = block.find("wifi", "wifi" + 4);
    std::vector<ScanEntry> read;
    if (list != nullptr && list->isArray()) {
        for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
            const Json::Value& item = (*list)[i];
            // An element that is not an object has none of the members.
            const Json::Value entryObject = item.isObject() ? item : Json::Value(Json::objectValue);
            // ReplyFields keeps a reference, so entryObject must be a named local that outlives
            // it.
            device_link::ReplyFields entry(entryObject);
            ScanEntry network;
            network.ssid = entry.Text("ssid");
            network.connected = entry.Bool("connection");
            network.capabilities = entry.Text("capabilities");
            network.level = entry.Int("level");
            network.saved = entry.Bool("configuration");
            if (!entry.Usable()) return false;
            read.push_back(std::move(network));
        }
    } else if (list != nullptr && !list->isNull()) {
        // A missing or null "wifi" passes as an empty list; other non-array types fail.
        return false;
    }
    // With only B connected, A, B, C becomes B, A, C.
    std::stable_partition(read.begin(), read.end(),
                          [](const ScanEntry& network) { return network.connected; });
    entries = std::move(read);
    return true;
}

const char* SignalText(int level) {
    // -60 fails this test and rates 良, as does -89; -90 rates 差. A missing level, read as 0, rates
    // 优.
    if (level > -60) return LUMO_TRANSLATE_NOOP("WifiPage", "优");
    if (level >= -89) return LUMO_TRANSLATE_NOOP("WifiPage", "良");
    return LUMO_TRANSLATE_NOOP("WifiPage", "差");
}

}  // namespace lumo
