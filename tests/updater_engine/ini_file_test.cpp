/*
 * Pins how IniFile reads INI text and answers lookups, following the rules of the Windows profile
 * functions. Parse takes the text directly and Load takes a file in one of several encodings;
 * after that, GetString and GetInt search the first section of a name, while
 * LinesOfEveryOccurrence also lists the repeated ones. Numbers go through ProfileInt, which is
 * tested on its own as well. Most tests are tables, so a new rule usually means a new row.
 */
#include "updater_engine/ini_file.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumo::updater {
namespace {

TEST(IniFile, ReadsValuesWithTheProfileRules) {
    const IniFile ini = IniFile::Parse(
        "; a comment\n"
        "[URL]\r\n"
        "  url =  http://example.test/UpdateConfig.ini  \r\n"
        "[Files]\n"
        "Quoted=\"  padded value  \"\n"
        "Single='x'\n"
        "HalfQuoted=\"open\n"
        "Size=12345 bytes\n"
        "Negative=-5\n"
        "Words=abc\n"
        "Empty=\n"
        "Repeated=first\n"
        "repeated=second\n"
        "[files]\n"
        "Late=merged\n");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    };
    // Names match in any case. Blanks around a value go, but those inside a pair of quotes stay,
    // and a quote without its partner is kept as text. Of two equal keys the first one counts.
    const Case strings[] = {
        {"url", "URL", "http://example.test/UpdateConfig.ini"},
        {"FILES", "quoted", "  padded value  "},
        {"Files", "Single", "x"},
        {"Files", "HalfQuoted", "\"open"},
        {"Files", "Empty", ""},
        {"Files", "Repeated", "first"},
        {"Files", "Late", ""},  // a repeated section is not searched
        {"Files", "Missing", ""},
        {"Nowhere", "Size", ""},
    };
    for (const Case& c : strings) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(ini.GetString(c.section, c.key), c.expected);
    }
    EXPECT_EQ(ini.GetString("Files", "Missing", "fallback"), "fallback");

    // A negative number wraps to unsigned 32 bits: 4294967296 - 5 = 4294967291. Text without
    // leading digits gives 0, and digits followed by text count up to the first other character.
    const std::pair<const char*, uint32_t> ints[] = {
        {"Size", 12345}, {"Negative", 4294967291u}, {"Words", 0}, {"Empty", 0}, {"Missing", 0}};
    for (const auto& [key, expected] : ints) EXPECT_EQ(ini.GetInt("Files", key), expected) << key;
    // The default is for a missing key only; the keys above that hold no number give 0.
    EXPECT_EQ(ini.GetInt("Files", "Missing", 7), 7u);
}

// Each rule of the profile functions, one case each: the file, what is asked, the answer.
TEST(IniFile, FollowsTheProfileFunctionsRules) {
    struct Case {
        const char* rule;
        std::string file;
        const char* section;
        const char* key;
        std::string expected;
    };
    // The rows with an embedded NUL state their length, because a string built from a bare literal
    // would end at that NUL. In the broken-byte rows, F0 announces three more bytes; a decoder
    // that trusted it would swallow the line end and the start of the next header.
    const Case cases[] = {
        {"a lone CR ends a line", "[S]\ra=1\rb=2\r", "S", "b", "2"},
        {"CRLF and LF mixed", "[S]\r\na=1\nb=2", "S", "b", "2"},
        {"repeated section: first only", "[S]\na=1\n[T]\n[S]\na=2\nb=3\n", "S", "b", "absent"},
        {"repeated section keeps its first value", "[S]\na=1\n[s]\na=2\n", "S", "a", "1"},
        {"a line without = shadows the key", "[S]\nflag\nflag=on\n", "S", "flag", ""},
        {"a value ends at NUL", std::string("[S]\na=ab\0cd\nb=2\n", 17), "S", "a", "ab"},
        {"the line after a NUL is read", std::string("[S]\na=ab\0cd\nb=2\n", 17), "S", "b", "2"},
        {"trailing Ctrl-Z dropped", "[S]\na=end\x1A", "S", "a", "end"},
        {"queried names are trimmed", "[S]\na=1\n", " S ", " a\t", "1"},
        {"section name to the last ]", "[a]b]\nk=v\n", "a]b", "k", "v"},
        {"[ without ] is no header", "[S]\n[T\nk=v\n", "S", "k", "v"},
        {"blanks inside brackets trimmed", "[  S  ]\nk=v\n", "S", "k", "v"},
        {"broken lead byte keeps the next key", "[S]\nA=\xC3\nB=2\n", "S", "B", "2"},
        {"broken lead byte keeps the next section", "[S]\nA=x\xF0\n[T]\nB=2\n", "T", "B", "2"},
        {"broken bytes after a BOM", "\xEF\xBB\xBF[S]\nA=x\xF0\nB=2\n", "S", "B", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // The fallback text tells a key that was not found from one that was found with an empty
        // value, as in the row for a line without an equals sign.
        EXPECT_EQ(IniFile::Parse(c.file).GetString(c.section, c.key, "absent"), c.expected);
    }
}

// What the lookups pass over can still be listed: every line of every occurrence of a
// section, the repeated ones marked, values as a lookup gives them.
TEST(IniFile, ListsTheLinesOfEveryOccurrenceOfASection) {
    // The header with blanks and a small s belongs to the same section, and the line d has no
    // equals sign, so it is listed with an empty value.
    const IniFile ini = IniFile::Parse("[S]\na=1\nb=\"q\"\n[T]\nc=3\n[ s ]\na=2\nd\n[S]\ne=5\n");
    std::vector<std::string> seen;
    for (const IniFile::Line& line : ini.LinesOfEveryOccurrence("S")) {
        seen.push_back(std::string(line.key) + "=" + std::string(line.value) +
                       (line.repeatedSection ? " (repeated)" : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=q", "a=2 (repeated)", "d= (repeated)",
                                              "e=5 (repeated)"}));
    EXPECT_EQ(ini.GetString("S", "a"), "1") << "lookups still read the first occurrence only";
    EXPECT_EQ(ini.GetString("S", "e", "absent"), "absent");
    EXPECT_EQ(ini.GetString("T", "c"), "3");
    // An unknown section gives an empty list, not an error.
    EXPECT_TRUE(ini.LinesOfEveryOccurrence("U").empty());
}

TEST(IniFile, NumbersFollowTheProfileFunctionsRules) {
    // The prefixes count only in lower case: 0x10 is 16 and 0o17 is 8 + 7 = 15, but 0X10 stops at
    // the X and gives 0. Quotes are removed before the number is read.
    const std::pair<const char*, uint32_t> cases[] = {
        {"1234", 1234},    {"\"1234\"", 1234},
        {"'77'", 77},      {"-5", 4294967291u},
        {"+7", 7},         {"0x10", 16},
        {"0X10", 0},       {"0o17", 15},
        {"0b101", 5},      {"0x1g", 1},
        {"  42abc", 42},   {"abc", 0},
        {"4294967296", 0}, {"", 0},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(IniFile::Parse(std::string("[S]\nSize=") + value + "\n").GetInt("S", "Size"),
                  expected)
            << value;
    }
}

TEST(IniFile, CutsLongValuesAt511Characters) {
    const std::string ascii(600, 'a');
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8, so a cut at 511 bytes would leave only
    // 170 whole ones, and the size check below would fail.
    for (int i = 0; i < 600; ++i) chinese += "\xE4\xB8\xAD";  // 中
    const IniFile ini = IniFile::Parse("[S]\nA=" + ascii + "\nC=" + chinese + "\n");
    EXPECT_EQ(ini.GetString("S", "A"), std::string(511, 'a'));
    const std::string cut = ini.GetString("S", "C");
    EXPECT_EQ(cut.size(), 511u * 3) << "cut by characters, not bytes";
}

TEST(IniFile, NumbersAreUnsigned32BitValues) {
    EXPECT_EQ(ProfileInt("4294967295"), 4294967295u);
    EXPECT_EQ(ProfileInt("4294967296"), 0u) << "a size above 32 bits cannot be expressed";
    // Called directly, without a parser that has trimmed the value, ProfileInt skips leading
    // blanks itself.
    EXPECT_EQ(ProfileInt("  42abc"), 42u);
}

TEST(IniFile, ReadsEveryEncodingTheFilesComeIn) {
    const std::string utf8Body = "[LANGUAGE]\nDefault=简体中文\n";
    // Splits each 16-bit unit into two bytes and orders them by the flag: U+7B80 becomes 80 7B in
    // little-endian and 7B 80 in big-endian. The byte-order mark in front tells the reader which
    // one it has.
    auto utf16 = [&](bool littleEndian) {
        // The same text in UTF-16 with its byte-order mark.
        const std::u16string text = u"[LANGUAGE]\r\nDefault=简体中文\r\n";
        std::string bytes = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t c : text) {
            const char lo = static_cast<char>(c & 0xFF);
            const char hi = static_cast<char>(c >> 8);
            bytes += littleEndian ? std::string{lo, hi} : std::string{hi, lo};
        }
        return bytes;
    };
    const std::pair<const char*, std::string> files[] = {
        {"UTF-8", utf8Body},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + utf8Body},
        {"UTF-16LE with BOM", utf16(true)},
        {"UTF-16BE with BOM", utf16(false)},
    };
    test::TempDir dir;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const auto path = dir.Path() / "UpdateConfig.ini";
        test::WriteFile(path, bytes);
        const IniFile ini = IniFile::Load(path.string());
        EXPECT_TRUE(ini.Loaded());
        // The answer is UTF-8 whatever the encoding of the file, so callers need not know how it
        // was stored.
        EXPECT_EQ(ini.GetString("language", "default"), "简体中文");
    }
    // A file that is not there gives an object that reports itself as not loaded, so callers can
    // tell it from a file with no matching key.
    EXPECT_FALSE(IniFile::Load((dir.Path() / "missing.ini").string()).Loaded());
}

}  // namespace
}  // namespace lumo::updater
