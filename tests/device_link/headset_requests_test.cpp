/*
 * Covers the steps around a headset request that work on values alone: building requests and their
 * exact wire text, taking typed values out of replies, reading the port adb prints for a forward,
 * and naming the health of one listed headset. A reply that fails its check gives an empty
 * optional or false, so callers can tell a wrong reply from a real value. The inputs are literals,
 * with no connection or adb run behind them.
 */
#include "device_link/headset_requests.h"

#include <gtest/gtest.h>

#include "device_link/adb_bridge.h"
#include "device_link/connection_doctor.h"
#include "device_link/json_wire.h"

namespace lumo::device_link {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. A typing error in a test's JSON is
// therefore reported with its text, and the test goes on with whatever value is there.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

TEST(HeadsetRequests, RequestsGoOutInTheWindowsWireForm) {
    // Reading and setting share id 1025 and differ in cmd. The read request still carries a volume
    // member, as an empty string, and must not leave it out.
    EXPECT_EQ(ToWireText(ReadVolumeRequest()),
              "{\n   \"cmd\" : 0,\n   \"id\" : 1025,\n   \"volume\" : \"\"\n}\n");
    EXPECT_EQ(ToWireText(SetVolumeRequest(15)),
              "{\n   \"cmd\" : 1,\n   \"id\" : 1025,\n   \"volume\" : 15\n}\n");
    // The time is far above the 32-bit limit of 2147483647, so it must be kept as a 64-bit integer
    // and written with all its digits, not in exponent form.
    EXPECT_EQ(ToWireText(SetClockRequest(1700000000123)),
              "{\n   \"cmd\" : 3,\n   \"id\" : 1027,\n   \"time\" : 1700000000123\n}\n");
    const std::string password = "pa\"ss";
    EXPECT_EQ(ToWireText(NetworkRequest(kJoinNetwork, "Café", &password)),
              "{\n   \"cmd\" : 13,\n   \"id\" : 1037,\n   \"passwd\" : \"pa\\\"ss\",\n   \"uuid\" "
              ": \"Café\"\n}\n");
    // A null password leaves the passwd member out altogether instead of sending an empty one.
    EXPECT_EQ(ToWireText(NetworkRequest(kForgetNetwork, "Home", nullptr)),
              "{\n   \"cmd\" : 14,\n   \"id\" : 1038,\n   \"uuid\" : \"Home\"\n}\n");
}

TEST(HeadsetRequests, RepliesPassOnlyTheirKindsCheck) {
    // Volume replies are recognised by id alone, so a cmd of 7 does no harm; a wrong id or a
    // volume that is text is refused.
    EXPECT_EQ(VolumeFromReply(Parse(R"({"id": 1025, "cmd": 7, "volume": 20})")), 20);
    EXPECT_EQ(VolumeFromReply(Parse(R"({"id": 1026, "cmd": 0, "volume": 3})")), std::nullopt);
    EXPECT_EQ(VolumeFromReply(Parse(R"({"id": 1025, "volume": "loud"})")), std::nullopt);
    // The clock is checked by id and cmd together, and its value keeps the fraction.
    EXPECT_EQ(ClockFromReply(Parse(R"({"id": 1026, "cmd": 2, "time": 1500.5})")), 1500.5);
    EXPECT_EQ(ClockFromReply(Parse(R"({"id": 1026, "cmd": 3, "time": 1500})")), std::nullopt);
    EXPECT_TRUE(ClockSetConfirmed(Parse(R"({"id": 1027, "cmd": 3})")));
    EXPECT_FALSE(ClockSetConfirmed(Parse(R"({"id": 1027, "cmd": 4})")));
    const auto info = SystemInfoFromReply(
        Parse(R"({"id": 1028, "cmd": 4, "sdk": 25, "system": "S", "module": "M"})"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->sdk, 25);
    EXPECT_EQ(info->system, "S");
    EXPECT_EQ(info->module, "M");
    EXPECT_FALSE(SystemInfoFromReply(Parse(R"({"id": 1028, "cmd": 5})")).has_value());
    EXPECT_EQ(LanguageFromReply(Parse(R"({"id": 1029, "cmd": 5, "language": "zh-CN"})")), "zh-CN");
    EXPECT_EQ(WifiStateFromReply(Parse(R"({"id": 1039, "cmd": 0, "turn": true})")), true);
    EXPECT_EQ(WifiStateFromReply(Parse(R"({"id": 1034, "turn": true})")), std::nullopt);
    // A missing ok member counts as 0, an answer like any other. Only an ok that is no number, or
    // a reply that is no object, gives no value.
    EXPECT_EQ(OkFromReply(Parse(R"({"ok": 1})")), 1);
    EXPECT_EQ(OkFromReply(Parse(R"({"id": 1034, "cmd": 10})")), 0);
    EXPECT_EQ(OkFromReply(Parse(R"({"ok": [1]})")), std::nullopt);
    EXPECT_EQ(OkFromReply(Parse("[1]")), std::nullopt);
}

TEST(ParseForwardedPort, OnlyAPortNumber) {
    struct Case {
        const char* output;
        std::optional<uint16_t> port;
    };
    // Line ends and blanks around the number are accepted, but anything else beside it is not, so
    // "123 456" gives no port. The range is 1 to 65535: 65536 would wrap to 0 in a uint16_t, so it
    // must be refused before it is narrowed.
    const Case cases[] = {
        {"40217\n", 40217},
        {"  5555\r\n", 5555},
        {"65535", 65535},
        {"65536\n", std::nullopt},
        {"0\n", std::nullopt},
        {"", std::nullopt},
        {"error: device offline\n", std::nullopt},
        {"123 456\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseForwardedPort(c.output), c.port) << c.output;
}

TEST(ClassifyListedHeadset, EachHeadsetByItsOwnLineForwardAndService) {
    const AdbBridge::Result forwarded{true, 0, "40217\n"};
    const AdbBridge::Result clash{true, 1,
                                  "adb server version (41) doesn't match this client (39)"};
    struct Case {
        const char* state;
        std::optional<AdbBridge::Result> forward;
        // Empty when the service was not asked, which is not the same as false, a service that
        // stayed silent.
        std::optional<bool> answered;
        HeadsetHealth health;
    };
    // The listed state decides first. For "device" the forward comes next and then the service's
    // answer; with neither tried, the listing alone is enough for Ready.
    const Case cases[] = {
        {"device", std::nullopt, std::nullopt, HeadsetHealth::Ready},
        {"unauthorized", std::nullopt, std::nullopt, HeadsetHealth::Unauthorized},
        {"no permissions (missing udev rules?)", std::nullopt, std::nullopt,
         HeadsetHealth::NoPermission},
        {"offline", std::nullopt, std::nullopt, HeadsetHealth::Offline},
        {"device", forwarded, true, HeadsetHealth::Ready},
        {"device", forwarded, false, HeadsetHealth::ServiceSilent},
        {"device", clash, std::nullopt, HeadsetHealth::ServerClash},
    };
    for (const Case& c : cases) {
        const AdbDevice headset{"0123456789ABCDEF", c.state, "usb:1-2"};
        EXPECT_EQ(ClassifyListedHeadset(headset, c.forward, c.answered).health, c.health)
            << c.state;
    }
    EXPECT_TRUE(IsHeadset(AdbDevice{"0123456789abcdef", "device", "usb:1-1"}));
    // When the serial can't be read for lack of permission, adb shows question marks. Such a line
    // must still count as a headset, or the advice about the udev rule would not be reached.
    EXPECT_TRUE(IsHeadset(AdbDevice{"????????????", "no permissions", "usb:1-1"}));
    EXPECT_FALSE(IsHeadset(AdbDevice{"R58M123", "device", "usb:1-1"}));
}

}  // namespace
}  // namespace lumo::device_link
