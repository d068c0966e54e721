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
    const Case strings[] = {
        {"url", "URL", "http://example.test/UpdateConfig.ini"},
        {"FILES", "quoted", "  padded value  "},
        {"Files", "Single", "x"},
        {"Files", "HalfQuoted", "\"open"},
        {"Files", "Empty", ""},
        {"Files", "Repeated", "first"},
        {"Files", "Late", "merged"},
        {"Files", "Missing", ""},
        {"Nowhere", "Size", ""},
    };
    for (const Case& c : strings) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(ini.GetString(c.section, c.key), c.expected);
    }
    EXPECT_EQ(ini.GetString("Files", "Missing", "fallback"), "fallback");

    const std::pair<const char*, uint32_t> ints[] = {
        {"Size", 12345}, {"Negative", 0}, {"Words", 0}, {"Empty", 0}, {"Missing", 0}};
    for (const auto& [key, expected] : ints) EXPECT_EQ(ini.GetInt("Files", key), expected) << key;
    EXPECT_EQ(ini.GetInt("Files", "Missing", 7), 7u);
}

TEST(IniFile, CutsLongValuesAt511Characters) {
    const std::string ascii(600, 'a');
    std::string chinese;
    for (int i = 0; i < 600; ++i) chinese += "\xE4\xB8\xAD";  // 中
    const IniFile ini = IniFile::Parse("[S]\nA=" + ascii + "\nC=" + chinese + "\n");
    EXPECT_EQ(ini.GetString("S", "A"), std::string(511, 'a'));
    const std::string cut = ini.GetString("S", "C");
    EXPECT_EQ(cut.size(), 511u * 3) << "cut by characters, not bytes";
}

TEST(IniFile, NumbersAreUnsigned32BitValues) {
    EXPECT_EQ(ProfileInt("4294967295"), 4294967295u);
    EXPECT_EQ(ProfileInt("4294967296"), 0u) << "a size above 32 bits cannot be expressed";
    EXPECT_EQ(ProfileInt("  42abc"), 42u);
}

TEST(IniFile, ReadsEveryEncodingTheFilesComeIn) {
    const std::string utf8Body = "[LANGUAGE]\nDefault=简体中文\n";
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
        EXPECT_EQ(ini.GetString("language", "default"), "简体中文");
    }
    EXPECT_FALSE(IniFile::Load((dir.Path() / "missing.ini").string()).Loaded());
}

}  // namespace
}  // namespace lumo::updater
