/*
 * Converts members of a JSON object through one shared template, Read, to which each typed getter
 * passes its jsoncpp conversion. After a refused conversion the getters return zero values, so a
 * caller can read everything first and check Usable() once.
 */
#include "device_link/reply_fields.h"

#include <exception>

namespace lumo::device_link {

template <typename Fn>
auto ReplyFields::Read(const char* key, Fn convert) -> decltype(convert(Json::Value())) {
    using Result = decltype(convert(Json::Value()));
    if (!usable_) return Result{};
    try {
        const Json::Value* member = reply_.find(key, key + std::char_traits<char>::length(key));
        // Null stands in for an absent member because jsoncpp converts it to each getter's zero
        // value without throwing.
        return convert(member != nullptr ? *member : Json::Value());
    } catch (const std::exception&) {
        usable_ = false;
        return Result{};
    }
}

int ReplyFields::Int(const char* key) {
    return Read(key, [](const Json::Value& v) { return v.asInt(); });
}

long long ReplyFields::Int64(const char* key) {
    return Read(key, [](const Json::Value& v) { return static_cast<long long>(v.asInt64()); });
}

bool ReplyFields::Bool(const char* key) {
    return Read(key, [](const Json::Value& v) { return v.asBool(); });
}

double ReplyFields::Real(const char* key) {
    return Read(key, [](const Json::Value& v) { return v.asDouble(); });
}

std::string ReplyFields::Text(const char* key) {
    return Read(key, [](const Json::Value& v) { return v.asString(); });
}

}  // namespace lumo::device_link
