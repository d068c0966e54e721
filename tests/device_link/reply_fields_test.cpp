/*
 * Pins how ReplyFields treats doubtful members: an absent one reads as a default and leaves the
 * reply usable, while one of the wrong kind also reads as a default but makes it unusable.
 */
#include "device_link/reply_fields.h"

#include <gtest/gtest.h>

#include "device_link/json_wire.h"

namespace lumo::device_link {
namespace {

Json::Value Parse(const char* text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value));
    return value;
}

TEST(ReplyFields, AbsentMembersReadAsZeroEmptyOrFalse) {
    const Json::Value reply = Parse(R"({"id":1028})");
    ReplyFields fields(reply);
    EXPECT_EQ(fields.Int("id"), 1028);
    EXPECT_EQ(fields.Int("sdk"), 0);
    EXPECT_EQ(fields.Text("system"), "");
    EXPECT_FALSE(fields.Bool("turn"));
    EXPECT_EQ(fields.Real("time"), 0.0);
    EXPECT_TRUE(fields.Usable());
}

TEST(ReplyFields, RefusedConversionsMakeTheReplyUnusableWithoutThrowing) {
    // Text is not turned into a number, and 99999999999 is a number too large for a 32-bit int.
    const char* refused[] = {
        R"({"id":{"nested":1}})",
        R"({"id":"1028"})",
        R"({"id":99999999999})",
        R"({"id":[1]})",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const Json::Value reply = Parse(text);
        ReplyFields fields(reply);
        EXPECT_EQ(fields.Int("id"), 0);
        EXPECT_FALSE(fields.Usable());
    }
    const Json::Value notObject = Parse("[1]");
    // Unusable from the start, before any member is read.
    EXPECT_FALSE(ReplyFields(notObject).Usable());
}

}  // namespace
}  // namespace lumo::device_link
