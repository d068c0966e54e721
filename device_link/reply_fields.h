#pragma once

#include <json/value.h>

#include <string>

namespace lumo::device_link {

// Reads members of a reply object the way the pages expect: an absent member reads as 0,
// empty text, false or 0.0. A member the JSON library refuses to convert (an object where a
// number is wanted, a number out of range...) marks the whole reply as unusable, which the
// pages treat like a reply that did not parse. Never throws.
class ReplyFields {
  public:
    explicit ReplyFields(const Json::Value& reply) : reply_(reply), usable_(reply.isObject()) {}

    int Int(const char* key);
    long long Int64(const char* key);
    bool Bool(const char* key);
    double Real(const char* key);
    std::string Text(const char* key);

    // False once any conversion was refused or if the reply is not an object.
    bool Usable() const { return usable_; }

  private:
    template <typename Fn>
    auto Read(const char* key, Fn convert) -> decltype(convert(Json::Value()));

    const Json::Value& reply_;
    bool usable_;
};

}  // namespace lumo::device_link
