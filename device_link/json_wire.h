#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo::device_link {

// The request text as the headset's service expects it: the classic "styled" JSON layout
// (three-space indent, " : " between key and value, keys in byte order, a final line feed)
// with every byte >= 0x80 written unchanged, so texts keep whatever encoding the caller put
// in them. Control bytes are escaped (\b \t \n \f \r, else \u00XX).
std::string ToWireText(const Json::Value& value);

// Where the first JSON value in a stream buffer ends.
struct JsonFrame {
    enum class State {
        Incomplete,  // more bytes may complete it
        Complete,    // the value ends at `end` (exclusive)
        NotAValue,   // starts with something no further byte can make an object or array of
    };
    State state;
    size_t end = 0;
};

// Finds the end of the first JSON object, array or string in `buffer`, skipping leading
// white space and comments and honouring strings and escapes. Brackets are only counted,
// not matched: the parser judges the value once it is complete.
JsonFrame FindJsonValue(std::string_view buffer);

// Parses exactly `text` as one JSON value with comments allowed and any root accepted.
bool ParseJson(std::string_view text, Json::Value& value);

}  // namespace lumo::device_link
