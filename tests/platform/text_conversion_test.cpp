/*
 * Checks conversion between UTF-8, UTF-16 and named ANSI encodings, both on valid text and on
 * bytes the converter has to replace. Narrow strings with non-ASCII text are spelled as byte
 * escapes, so each expected value shows exactly which bytes must come out. The last tests cover
 * use from several threads at once and the encoding picked by default.
 */
#include "platform/text_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lumo::platform {
namespace {

// Two characters: three bytes each in UTF-8, two each in GBK.
const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
const std::string kChineseGbk = "\xD6\xD0\xCE\xC4";

struct Case {
    const char* name;
    std::string utf8;
    const char* codeset;
    std::string ansi;
};

TEST(TextConversion, RoundTripsBetweenUtf8AndAnsiEncodings) {
    const Case cases[] = {
        {"ascii", "Lumo-Office", "GBK", "Lumo-Office"},
        {"chinese in GBK", kChineseUtf8, "GBK", kChineseGbk},
        {"chinese in UTF-8", kChineseUtf8, "UTF-8", kChineseUtf8},
        {"latin-1", "caf\xC3\xA9", "ISO-8859-1", "caf\xE9"},
        {"empty", "", "GBK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToAnsi(c.utf8, c.codeset), c.ansi);
        // The same row is read backwards, so each row must be lossless in its codeset; text with
        // replaced characters belongs in the tests below.
        EXPECT_EQ(AnsiToUtf8(c.ansi, c.codeset), c.utf8);
    }
}

TEST(TextConversion, AnsiToWideDecodesTheAnsiEncoding) {
    EXPECT_EQ(AnsiToWide(kChineseGbk, "GBK"), u"中文");
    EXPECT_EQ(AnsiToWide(kChineseUtf8, "UTF-8"), u"中文");
    EXPECT_EQ(AnsiToWide("[WPA2-PSK-CCMP]", "GBK"), u"[WPA2-PSK-CCMP]");
}

TEST(TextConversion, BadBytesAreMarkedAndTheRestIsKept) {
    // A character GBK cannot hold, and a byte that is not UTF-8.
    EXPECT_EQ(Utf8ToAnsi("a\xF0\x9F\x98\x80"
                         "b",
                         "ISO-8859-1"),
              "a?b");
    // Undecodable input becomes U+FFFD, while the ? above marks a character that the target lacks.
    EXPECT_EQ(AnsiToWide("x\xFFy", "UTF-8"), u"x\uFFFDy");
    EXPECT_EQ(AnsiToUtf8("\xD6\xD0\xFF", "GBK"), "\xE4\xB8\xAD\xEF\xBF\xBD");
}

// A byte sequence the converter refuses costs one mark per refused byte (16-bit unit for
// UTF-16); whatever follows it is kept.
TEST(TextConversion, ABadByteCostsOnlyItself) {
    struct BadCase {
        const char* name;
        std::string bytes;
        const char* from;
        std::string utf8;
    };
    const std::string mark = "\xEF\xBF\xBD";
    // Literals are split after an escape where the next letter is a hex digit, as in \xF0 before
    // defg, or the escape would swallow it. The UTF-16 row gives its length, 8, because its text
    // contains zero bytes: the units are 0041, D800, 0042 and 0043, of which only D800 is
    // replaced.
    const BadCase cases[] = {
        {"broken 4-byte lead",
         "abc\xF0"
         "defg",
         "UTF-8", "abc" + mark + "defg"},
        {"broken 2-byte lead before digits",
         "V\xC3"
         "1.2.3",
         "UTF-8", "V" + mark + "1.2.3"},
        {"lead byte at the end", "ab\xE4\xB8", "UTF-8", "ab" + mark + mark},
        {"encoded surrogate", "\xED\xA0\x80x", "UTF-8", mark + mark + mark + "x"},
        {"above U+10FFFF", "\xF4\x90\x80\x80y", "UTF-8", mark + mark + mark + mark + "y"},
        {"lone continuation bytes", "\x80\xBFz", "UTF-8", mark + mark + "z"},
        {"unpaired surrogate in UTF-16",
         std::string("A\0\x00\xD8"
                     "B\0C\0",
                     8),
         "UTF-16LE", "A" + mark + "BC"},
        {"GBK lead before a blank", "\xD6 ab\xD6\xD0", "GBK", mark + " ab\xE4\xB8\xAD"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConvertEncoding(c.bytes, c.from, "UTF-8"), c.utf8);
    }
    // A character the target cannot hold is one mark, whatever its length.
    EXPECT_EQ(Utf8ToAnsi("a\xE4\xB8\xAD"
                         "b",
                         "ISO-8859-1"),
              "a?b");
}

TEST(TextConversion, ConversionsOnManyThreadsDoNotDisturbEachOther) {
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start, so no lock is needed and no element
    // moves. Threads 0 and 2 decode GBK while 1 and 3 decode UTF-8, so converter state shared
    // between them could show up as wrong text.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 500; ++i) {
                if (t % 2 == 0) {
                    if (AnsiToWide(kChineseGbk, "GBK") != u"中文") ++wrong[t];
                } else {
                    if (AnsiToWide(kChineseUtf8, "UTF-8") != u"中文") ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(TextConversion, AnsiCodesetIsAUsableEncoding) {
    // Whatever the machine's locale, the chosen encoding must convert plain text unchanged.
    EXPECT_FALSE(AnsiCodeset().empty());
    EXPECT_EQ(Utf8ToAnsi("Lumo 1.0"), "Lumo 1.0");
}

}  // namespace
}  // namespace lumo::platform
