/*
 * Checks version comparison and the number reading with tables of inputs and expected results.
 * CompareVersions is asked whether the offered version is newer than the current one, and a text
 * it cannot split gives NoResult instead of an order.
 */
#include "updater_engine/ota_version.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

TEST(CompareVersions, ReadsThreeNumbersFromTheFirstAndLastDot) {
    struct Case {
        const char* current;
        const char* offered;
        VersionOrder expected;
    };
    const Case cases[] = {
        {"1.0.3", "1.0.5", VersionOrder::Newer},
        {"1.0.10", "1.0.9", VersionOrder::NotNewer},  // numbers, not texts
        {"1.2", "1.0.3", VersionOrder::Newer},        // 1.0.2 against 1.0.3
        {"2.0.0", "1.9.9", VersionOrder::NotNewer},
        {"1.0.3", "1.0.3", VersionOrder::NotNewer},
        {"1.0.3", "1.0.3beta", VersionOrder::NotNewer},
        {"1.2.3.4", "1.2.5", VersionOrder::Newer},  // reads 1, 2, 4
        {"1.2.3.4", "1.2.4", VersionOrder::NotNewer},
        {"1.2.3.4", "1.3.0", VersionOrder::Newer},
        {"0.9.9", "1.0.0", VersionOrder::Newer},
        {"1.5.0", "1.4.9", VersionOrder::NotNewer},
        {" 1.0.3", "1.0.4", VersionOrder::Newer},  // leading blanks are skipped
        {"103", "1.0.4", VersionOrder::NoResult},
        {"1.0.3", "104", VersionOrder::NoResult},
        {".1.0", "1.0.4", VersionOrder::NoResult},
        {"1.0.3", ".1.0", VersionOrder::NoResult},
        {"1.0.3", "", VersionOrder::NoResult},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareVersions(c.current, c.offered), c.expected)
            << c.current << " vs " << c.offered;
    }
}

TEST(LeadingNumber, ReadsAsAtoiDoes) {
    // Values beyond the int range are clamped to its ends.
    const std::pair<const char*, int> cases[] = {
        {"42", 42},
        {"  7x", 7},
        {"-3", -3},
        {"+5", 5},
        {"beta", 0},
        {"", 0},
        {"3beta", 3},
        {"\t9", 9},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(LeadingNumber(text), value) << text;
}

}  // namespace
}  // namespace lumo
