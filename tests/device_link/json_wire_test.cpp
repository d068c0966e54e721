/*
 * Pins the JSON text exchanged with the service: the exact bytes ToWireText writes, where
 * FindJsonValue ends the first value in a buffer, and the reply capacity held for each request
 * kind. Expected results are literals, except in the layout test, where jsoncpp's own StyledWriter
 * supplies them. The tests share no state.
 */
#include "device_link/json_wire.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include "device_link/message_index.h"

namespace lumo::device_link {
namespace {

TEST(JsonWire, AboutRequestIsTheThirtyThreeBytesTheServiceExpects) {
    const std::string wire = ToWireText(MakeRequest(kSystemInfo));
    // Line by line, breaks included, this is 2 + 14 + 15 + 2 = 33 bytes. Members come out sorted
    // by name, so cmd precedes id whatever order they were set in.
    EXPECT_EQ(wire, "{\n   \"cmd\" : 4,\n   \"id\" : 1028\n}\n");
    EXPECT_EQ(wire.size(), 33u);
}

TEST(JsonWire, TextBytesAreSentAsGivenAndOnlyControlBytesEscaped) {
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
    };
    // The GBK bytes are not valid UTF-8, so a writer that decoded its text would alter or refuse
    // them. The quoted form includes the surrounding quotes, and the hex digits of an escape are
    // upper case.
    const Case cases[] = {
        {"utf-8 passes unchanged", "\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4",
         "\"\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4\""},
        {"gbk passes unchanged", "\xB0\xEC\xB9\xAB\xCA\xD2", "\"\xB0\xEC\xB9\xAB\xCA\xD2\""},
        {"named escapes", "a\b\t\n\f\rb", "\"a\\b\\t\\n\\f\\rb\""},
        {"quote and backslash", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"other control bytes", std::string("\x01\x1F", 2) + "x", "\"\\u0001\\u001Fx\""},
        {"DEL and slash unchanged", "a/b\x7F", "\"a/b\x7F\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value request = MakeRequest(kJoinNetwork);
        request["uuid"] = c.text;
        EXPECT_EQ(ToWireText(request),
                  "{\n   \"cmd\" : 13,\n   \"id\" : 1037,\n   \"uuid\" : " + c.quoted + "\n}\n");
    }
}

TEST(JsonWire, MatchesTheLibraryStyledLayoutForAsciiValues) {
    Json::Value value(Json::objectValue);
    value["volume"] = 15;
    value["time"] = Json::Int64(1765800000123);
    value["ok"] = true;
    value["ratio"] = 0.25;
    value["none"] = Json::Value();
    value["name"] = "Lumo";
    value["empty"] = Json::Value(Json::objectValue);
    value["short"].append(1);
    value["short"].append("two");
    value["nested"]["inner"] = -3;
    // The thirty numbers have 137 digits before any separator, too long for one line, so this
    // array is broken up while the short one stays on a single line.
    for (int i = 0; i < 30; ++i) value["long"].append(i * 1000);
    value["objects"].append(value["nested"]);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter reference;
    const std::string expected = reference.write(value);
#pragma GCC diagnostic pop
    EXPECT_EQ(ToWireText(value), expected);
}

TEST(JsonWire, FindsTheEndOfTheFirstValueInAStream) {
    using State = JsonFrame::State;
    struct Case {
        const char* buffer;
        State state;
        size_t end;
    };
    // The end is the offset just past the value, leading blanks included: in " [1,[2]] tail" one
    // blank and seven characters give 8. Brackets inside strings or comments do not count. A bare
    // 42 is refused although it is valid JSON.
    const Case cases[] = {
        {"", State::Incomplete, 0},
        {"  \n", State::Incomplete, 0},
        {"{\"a\":1}", State::Complete, 7},
        {"{\"a\":1}{\"b\":2}", State::Complete, 7},
        {" [1,[2]] tail", State::Complete, 8},
        {"{\"a\":\"}\"}", State::Complete, 9},
        {"{\"a\":\"\\\"}\"}", State::Complete, 11},
        {"{\"a\":{\"b\":1}", State::Incomplete, 0},
        {"/* c */ {\"a\":1 // }\n}", State::Complete, 21},
        {"{\"a\":1 /* } */", State::Incomplete, 0},
        {"\"text\" more", State::Complete, 6},
        {"42", State::NotAValue, 0},
        {"<html>", State::NotAValue, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        const JsonFrame frame = FindJsonValue(c.buffer);
        EXPECT_EQ(frame.state, c.state);
        // In the other states the end is not checked, and the 0 in the table is only a filler.
        if (c.state == State::Complete) {
            EXPECT_EQ(frame.end, c.end);
        }
    }
}

// How many bytes each kind of reply may take, written out rather than taken from the index:
// the about reply 1,024, acknowledgements 50, readings and the scan list 204,800.
TEST(RequestIndex, EachKindReadsAsMuchAsItsReplyMayTake) {
    struct Case {
        int id;
        int cmd;
        size_t capacity;
    };
    // Id 1025 appears twice, with 204800 bytes for cmd 0 and 50 for cmd 1, so the id alone does
    // not select a kind.
    const Case cases[] = {
        {1025, 0, 204800},  {1025, 1, 50},     {1026, 2, 204800}, {1027, 3, 204800},
        {1028, 4, 1024},    {1029, 5, 204800}, {1034, 10, 50},    {1035, 11, 50},
        {1036, 12, 204800}, {1037, 13, 50},    {1038, 14, 50},    {1039, 15, 50},
    };
    for (const Case& c : cases) {
        const RequestKind* kind = FindRequestKind(c.id, c.cmd);
        ASSERT_NE(kind, nullptr) << c.id << "/" << c.cmd;
        EXPECT_EQ(kind->capacity, c.capacity) << c.id << "/" << c.cmd;
    }
    // Id 1028 and cmd 5 both exist, but not as a pair.
    EXPECT_EQ(FindRequestKind(1028, 5), nullptr);
}

}  // namespace
}  // namespace lumo::device_link
