#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::platform {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheWindowsRules) {
    struct Case {
        const char* line;
        Args args;
    };
    const Case cases[] = {
        {"adb forward tcp:12580 tcp:10086", {"adb", "forward", "tcp:12580", "tcp:10086"}},
        {"\"/home/a b/adb/adb\" shell", {"/home/a b/adb/adb", "shell"}},
        // The program name keeps its backslashes; quotes only group.
        {"\"C:\\Program Files\\x\\\" y", {"C:\\Program Files\\x\\", "y"}},
        {"p\"q r\"s t", {"pq rs", "t"}},
        // A line that starts with a blank has an empty program name.
        {" CurrentVersion=1.0.3", {"", "CurrentVersion=1.0.3"}},
        {" CurrentVersion=1.0 beta", {"", "CurrentVersion=1.0", "beta"}},
        {"", {""}},
        {"p  \t a\t\tb  ", {"p", "a", "b"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p \"\" x", {"p", "", "x"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \"unclosed arg", {"p", "unclosed arg"}},
        // Backslashes are literal unless they stand before a quote.
        {"p a\\b c\\\\d", {"p", "a\\b", "c\\\\d"}},
        {"p \\\"a", {"p", "\"a"}},               // 1 + quote: literal quote
        {"p \\\\\"a b\"", {"p", "\\a b"}},       // 2 + quote: one backslash, quote opens
        {"p \\\\\\\"a", {"p", "\\\"a"}},         // 3 + quote: backslash and literal quote
        {"p \"a\\\\\" b", {"p", "a\\", "b"}},    // 2 before the closing quote
        {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},  // two quotes inside quotes: one quote
        {"p \"tail\\\\\\\\\"", {"p", "tail\\\\"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.args) << "line: [" << c.line << "]";
    }
}

TEST(SplitCommandLine, QuotedArgumentsComeBackUnchanged) {
    const std::string awkward[] = {"plain",      "",
                                   "a b",        "tab\there",
                                   "say \"hi\"", "ends\\",
                                   "a b\\",      "\\\\server\\share",
                                   "x\\\"y",     "/tmp/My Apps/Game \"Deluxe\".apk"};
    for (const std::string& arg : awkward) {
        const Args split = SplitCommandLine("adb install " + QuoteCommandLineArgument(arg));
        ASSERT_EQ(split.size(), 3u) << arg;
        EXPECT_EQ(split[2], arg);
    }
}

}  // namespace
}  // namespace lumo::platform
