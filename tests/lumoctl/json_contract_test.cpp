// Every line `lumoctl --json` prints holds to the documented shape (docs/lumoctl.schema.json):
// no member that is not documented, none of another type, no state or error code outside its
// list. The schema is read with a small validator of the keywords it uses.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "tests/lumoctl/lumoctl_program_fixture.h"
#include "tests/support/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Checks `value` against `schema` (type, const, enum, properties, required,
// additionalProperties, items, minimum, maximum and local $ref), adding what fails to `errors`.
class SchemaCheck {
  public:
    // The schema is taken by value and moved in, so the checker owns it and the references
    // Definition() hands out stay valid as long as the checker lives.
    explicit SchemaCheck(Json::Value root) : root_(std::move(root)) {}

    // The name must be a key of $defs. jsoncpp answers an absent key with a null value, which
    // holds no keywords, so Check() would then accept anything.
    const Json::Value& Definition(const std::string& name) const { return root_["$defs"][name]; }

    // Recurses into members and elements, with `at` growing into a path such as "line.error" or
    // "line.networks[0]". Errors are appended and nothing is thrown away, so one call can report
    // several. The order of the steps decides which error comes first, and the checker's own test
    // looks at the first.
    void Check(const Json::Value& schema, const Json::Value& value, const std::string& at,
               std::vector<std::string>& errors) const {
        // A reference stands for the whole schema: keywords written beside $ref are not looked at.
        if (schema.isMember("$ref")) {
            const std::string ref = schema["$ref"].asString();
            const std::string prefix = "#/$defs/";
            // rfind at position 0 tests for the prefix. It comes first because substr would throw
            // on a reference shorter than the prefix. "#/$defs/volume" leaves "volume".
            if (ref.rfind(prefix, 0) != 0 || !root_["$defs"].isMember(ref.substr(prefix.size()))) {
                errors.push_back(at + ": unknown reference " + ref);
                return;
            }
            Check(root_["$defs"][ref.substr(prefix.size())], value, at, errors);
            return;
        }
        // jsoncpp compares the type as well as the value, so the string "1" does not equal the
        // number 1. A mismatch does not end the check; the later keywords still add their errors.
        if (schema.isMember("const") && value != schema["const"])
            errors.push_back(at + ": is not " + schema["const"].toStyledString());
        if (schema.isMember("enum")) {
            bool listed = false;
            for (const Json::Value& each : schema["enum"]) listed = listed || each == value;
            if (!listed) errors.push_back(at + ": " + value.toStyledString() + " is not listed");
        }
        // The keyword is read as one type name, not a list. After a mismatch the remaining
        // keywords are skipped, so a wrong type gives no follow-up errors about limits or members.
        if (schema.isMember("type") && !OfType(value, schema["type"].asString())) {
            errors.push_back(at + ": is not of type " + schema["type"].asString());
            return;
        }
        // Both limits are inclusive: with a maximum of 15, 15 passes and 16 fails. The isNumeric
        // test keeps asDouble from throwing on a string or object when the schema gives limits
        // without a type.
        if (schema.isMember("minimum") && value.isNumeric() &&
            value.asDouble() < schema["minimum"].asDouble())
            errors.push_back(at + ": below the minimum");
        if (schema.isMember("maximum") && value.isNumeric() &&
            value.asDouble() > schema["maximum"].asDouble())
            errors.push_back(at + ": above the maximum");
        if (value.isObject()) {
            // Missing members are reported before undocumented ones. A schema without "required"
            // yields null here, and iterating null runs the loop zero times.
            for (const Json::Value& name : schema["required"]) {
                if (!value.isMember(name.asString()))
                    errors.push_back(at + ": lacks \"" + name.asString() + "\"");
            }
            for (const std::string& name : value.getMemberNames()) {
                // A documented member is checked against its own schema. An unknown one is an
                // error just where additionalProperties is present and false; without that keyword
                // it passes.
                if (schema["properties"].isMember(name)) {
                    Check(schema["properties"][name], value[name], at + "." + name, errors);
                } else if (schema.isMember("additionalProperties") &&
                           !schema["additionalProperties"].asBool()) {
                    errors.push_back(at + ": has \"" + name + "\", which is not documented");
                }
            }
        }
        // One schema serves all elements, and the index goes into the path so that a failure names
        // the element at fault.
        if (value.isArray() && schema.isMember("items")) {
            for (Json::ArrayIndex i = 0; i < value.size(); ++i)
                Check(schema["items"], value[i], at + "[" + std::to_string(i) + "]", errors);
        }
    }

  private:
    // A type name outside this list matches nothing, so a misspelled or unsupported name in the
    // schema shows up as a failure instead of passing unnoticed.
    static bool OfType(const Json::Value& value, const std::string& type) {
        if (type == "object") return value.isObject();
        if (type == "array") return value.isArray();
        if (type == "string") return value.isString();
        if (type == "boolean") return value.isBool();
        // jsoncpp also counts a real with a whole value as integral, so 3.0 passes here and 3.5
        // does not.
        if (type == "integer") return value.isIntegral() && !value.isBool();
        if (type == "number") return value.isNumeric() && !value.isBool();
        return false;
    }

    // The whole document is kept, not just one definition, because a $ref at any depth is resolved
    // from the root.
    Json::Value root_;
};

// EXPECT is used because gtest's ASSERT macros return from the function without a value, which a
// function returning SchemaCheck cannot do. This also lets it initialize a fixture member. A file
// that cannot be read or parsed is reported with the reader's message.
SchemaCheck LoadSchema() {
    std::ifstream in(LUMO_SOURCE_DIR "/docs/lumoctl.schema.json");
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    return SchemaCheck(root);
}

// The checker itself finds what it is there to find.
TEST(JsonSchemaCheck, FindsUndocumentedMembersWrongTypesAndUnlistedValues) {
    const SchemaCheck schema = LoadSchema();
    struct Case {
        const char* line;
        const char* found;  // in the first error; empty: none
    };
    // All lines are held to the "volume" definition. Each bad line differs from a good one in one
    // respect, so its first error is the intended one: 16 gives "line.volume: above the maximum".
    const Case cases[] = {
        {R"({"schema":1,"device":"usb:1-1","ok":true,"volume":3})", ""},
        {R"({"schema":1,"device":"usb:1-1","ok":true,"level":3})", "not documented"},
        {R"({"schema":1,"device":"usb:1-1","ok":true,"volume":"3"})", "not of type integer"},
        {R"({"schema":1,"device":"usb:1-1","ok":true,"volume":16})", "above the maximum"},
        {R"({"schema":2,"device":"usb:1-1","ok":true})", "is not 1"},
        {R"({"schema":1,"device":"usb:1-1","ok":false,"state":"service silent"})", "not listed"},
        {R"({"schema":1,"ok":true})", "lacks \"device\""},
        {R"({"schema":1,"device":"u","ok":false,"error":{"code":"no_reply"}})",
         "lacks \"message\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> errors;
        schema.Check(schema.Definition("volume"), test::ParseObject(c.line), "line", errors);
        if (std::string(c.found).empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            // The fatal check guards front(), which must not be called on an empty vector.
            ASSERT_FALSE(errors.empty());
            EXPECT_NE(errors.front().find(c.found), std::string::npos) << errors.front();
        }
    }
}

// Adds the schema check to the program fixture, so a test names a command and the definition its
// lines belong to.
class JsonContractTest : public test::LumoctlProgramTest {
  public:
    // Runs lumoctl with --json and checks every line against `definition`, and that a line
    // fails exactly when it carries an error. Returns the lines.
    std::vector<Json::Value> RunChecked(std::vector<std::string> arguments,
                                        const std::string& definition,
                                        const std::optional<std::string>& input = std::nullopt) {
        // Global options go before the command. The captured output holds standard error too, and
        // all of its lines are parsed as JSON, so a stray plain-text message fails the test.
        arguments.insert(arguments.begin(), {"--json", "-q"});
        const test::ProgramRun run = Run(arguments, input);
        std::vector<Json::Value> lines;
        for (const std::string& line : run.lines) {
            const Json::Value object = test::ParseObject(line);
            // A failure of the whole run names no headset (a flash's result may not either,
            // but says which update it was).
            const bool runFailure = !object.isMember("device") && !object.isMember("update");
            std::vector<std::string> errors;
            // A line with neither "device" nor "update" is held to "run_failure" whatever the
            // command was. The error path still starts with the command's definition name.
            schema_.Check(schema_.Definition(runFailure ? "run_failure" : definition), object,
                          definition, errors);
            for (const std::string& error : errors) ADD_FAILURE() << line << "\n  " << error;
            EXPECT_EQ(object["ok"].asBool(), !object.isMember("error")) << line;
            lines.push_back(object);
        }
        // Without this, a run that printed nothing would pass, since the loop above would have
        // nothing to check.
        EXPECT_FALSE(lines.empty()) << run.output;
        return lines;
    }

    SchemaCheck schema_ = LoadSchema();
};

TEST_F(JsonContractTest, EveryCommandsLinesHoldToTheDocumentedShape) {
    Attach({"usb:1-1", "usb:1-2", "usb:1-3"}, {{"usb:1-3", "unauthorized"}});
    // The second headset refuses every change and brings no list: the failures' shapes too.
    Sim("usb:1-2").SetReplyScript(
        [](const Json::Value& request) -> std::optional<std::vector<std::string>> {
            // Commands 4, 0 and 2 are the reads sent by info, volume and clock; they get no
            // scripted reply. The rest are answered with their own id and cmd and "ok": 0.
            const int cmd = request["cmd"].asInt();
            if (cmd == 4 || cmd == 0 || cmd == 2) return std::nullopt;
            return std::vector<std::string>{"{\"id\": " + request["id"].asString() +
                                            ", \"cmd\": " + std::to_string(cmd) + ", \"ok\": 0}"};
        });
    const test::TempDir files;
    const fs::path package = files.Path() / "game.apk";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // lumoctl looks for it. An install of a path that does not exist would end as a usage error.
    std::ofstream(package) << "apk";
    struct Case {
        std::vector<std::string> arguments;
        const char* definition;
    };
    // The last two rows fail as a whole run: 16 is out of range, and a plain info cannot choose
    // among three headsets.
    const Case cases[] = {
        {{"devices"}, "devices"},
        {{"--all", "doctor"}, "doctor"},
        {{"--all", "info"}, "info"},
        {{"--all", "volume"}, "volume"},
        {{"--all", "volume", "7"}, "volume"},
        {{"--all", "clock"}, "clock"},
        {{"--all", "clock", "--sync"}, "clock"},
        {{"--all", "wifi", "list"}, "wifi_list"},
        {{"--all", "wifi", "on"}, "wifi_power"},
        {{"--all", "wifi", "off"}, "wifi_power"},
        {{"--all", "wifi", "forget", "HomeNet-5G"}, "wifi_network"},
        {{"--all", "install", package.string()}, "install"},
        {{"--all", "update", "--ota"}, "update"},
        {{"volume", "16"}, "volume"},
        {{"info"}, "info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        RunChecked(c.arguments, c.definition);
    }
    // Each kind of line was seen: results that succeeded, that failed, and run failures.
    const std::vector<Json::Value> volumes = RunChecked({"--all", "volume", "7"}, "volume");
    // Fatal, because the lines are indexed next. They come in USB path order: the first headset
    // obeys, the second is scripted to refuse, the third is unauthorized.
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_TRUE(volumes[0]["ok"].asBool());
    EXPECT_EQ(volumes[1]["error"]["code"].asString(), "refused");
    EXPECT_EQ(volumes[2]["state"].asString(), "unauthorized");
}

// Headsets on USB, on USB and Wi-Fi, and on Wi-Fi alone, through every wireless command.
TEST_F(JsonContractTest, WirelessLinesHoldToTheDocumentedShape) {
    Attach({"usb:1-1", "usb:1-2", "usb:1-3"});
    const std::string both = OnWifi("usb:1-2") + ":5555";
    const std::string away = OnWifi("usb:1-3") + ":5555";
    // Both headsets are addressed by USB path, so this has to happen before the cable of usb:1-3
    // is pulled.
    RunChecked({"--device", "usb:1-2", "wireless", "on"}, "wireless_on");
    RunChecked({"--device", "usb:1-3", "wireless", "on"}, "wireless_on");
    Unplug("usb:1-3");

    std::map<std::string, std::string> transports;
    for (const Json::Value& line : RunChecked({"devices"}, "devices"))
        transports[line["device"].asString()] = line["transport"].asString();
    // The headset on both links appears once, under its USB path; the unplugged one goes by its
    // address and port.
    EXPECT_EQ(transports, (std::map<std::string, std::string>{
                              {"usb:1-1", "usb"}, {"usb:1-2", "usb+wifi"}, {away, "wifi"}}));
    // Three and not four: a headset reachable both ways is addressed once.
    EXPECT_EQ(RunChecked({"--all", "info"}, "info").size(), 3u);
    const std::vector<Json::Value> status = RunChecked({"wireless", "status"}, "wireless_status");
    // usb:1-1 was not switched to wireless, so it has no status line. The second line is the
    // unplugged headset, which has no USB path to give.
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0]["usb"].asString(), "usb:1-2");
    EXPECT_FALSE(status[1].isMember("usb"));

    struct Case {
        std::vector<std::string> arguments;
        const char* definition;
        std::optional<std::string> input;
        bool ok;
    };
    // The rows share state and must keep their order. usb:1-1 has not joined a network, so it
    // cannot go wireless. The first "off" removes one of two wireless headsets, the second removes
    // the one left, and the third finds none and fails.
    const Case cases[] = {
        {{"--device", "usb:1-1", "wireless", "on"}, "wireless_on", std::nullopt, false},
        {{"wireless", "pair", "127.0.0.2:37000"}, "wireless_pair", "123456\n", true},
        {{"wireless", "pair", "127.0.0.2:37000"}, "wireless_pair", "000000\n", false},
        {{"wireless", "pair", "127.0.0.2:37000"}, "wireless_pair", "12345\n", false},
        {{"--device", both, "wireless", "off"}, "wireless_off", std::nullopt, true},
        {{"wireless", "off"}, "wireless_off", std::nullopt, true},
        {{"wireless", "off"}, "wireless_off", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back() + " " + c.input.value_or(""));
        const std::vector<Json::Value> lines = RunChecked(c.arguments, c.definition, c.input);
        // Each row must end in one line, success or failure, and the check guards the index below.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["ok"].asBool(), c.ok);
    }
}

}  // namespace
}  // namespace lumo
