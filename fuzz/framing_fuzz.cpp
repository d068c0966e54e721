// The reply framing against the JSON library: where the framing says a value ends, the
// library reads the same value from that prefix as from the whole buffer.
#include <string_view>

#include "device_link/json_wire.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumo::device_link;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const JsonFrame frame = FindJsonValue(bytes);
    if (frame.state != JsonFrame::State::Complete) return 0;
    LUMO_FUZZ_CHECK(frame.end > 0 && frame.end <= bytes.size());
    Json::Value whole;
    if (!ParseJson(bytes, whole) || !whole.isObject()) return 0;
    // The frame ends at a closing bracket, and the prefix up to there is that same object.
    // (Where the framing still waits for more, the library may yet read an object out of
    // malformed comments; the framing then gives up at the capacity or the time-out.)
    LUMO_FUZZ_CHECK(bytes[frame.end - 1] == '}');
    Json::Value prefix;
    LUMO_FUZZ_CHECK(ParseJson(bytes.substr(0, frame.end), prefix));
    LUMO_FUZZ_CHECK(prefix == whole);
    return 0;
}
