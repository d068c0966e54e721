/*
 * Checks how locale text becomes a language choice, with tables of inputs and expected results.
 * One group turns locale names into numeric Windows language identifiers, another pulls the LANG
 * value out of configuration text, and the last picks one of three text languages from environment
 * variables. The variables come from a lookup the test passes in, so the real environment of the
 * test run plays no part in that choice.
 */
#include "platform/system_language.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lumo::platform {
namespace {

TEST(SystemLanguage, LocaleNamesMapToWindowsLanguageIdentifiers) {
    // Encoding and modifier suffixes do not change the result, and a name with no known language,
    // even an empty one, gives 1033. de_LU shares 1031 with de_DE, while each Chinese region
    // listed has its own identifier.
    const std::pair<const char*, uint16_t> cases[] = {
        {"zh_CN.UTF-8", 2052}, {"zh_SG.GBK", 4100},
        {"zh_TW.UTF-8", 1028}, {"zh_HK", 3076},
        {"zh_MO.UTF-8", 5124}, {"en_US.UTF-8", 1033},
        {"ja_JP.eucJP", 1041}, {"de_DE@euro", 1031},
        {"de_LU.UTF-8", 1031}, {"C", 1033},
        {"POSIX", 1033},       {"C.UTF-8", 1033},
        {"xx_YY", 1033},       {"", 1033},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(LangIdFromLocaleName(name), id) << name;
}

TEST(SystemLanguage, ReadsLangFromLocaleConfigurationFiles) {
    // The LANGUAGE line comes first, so matching on the prefix LANG alone would return the wrong
    // value; the quotes are dropped too.
    EXPECT_EQ(LangFromLocaleConfig("# generated\nLANGUAGE=en_US:en\nLANG=\"zh_CN.UTF-8\"\n"),
              "zh_CN.UTF-8");
    EXPECT_EQ(LangFromLocaleConfig("export LANG=zh_TW.UTF-8\n"), "zh_TW.UTF-8");
    EXPECT_EQ(LangFromLocaleConfig("LC_ALL=C\n"), "");
}

}  // namespace
}  // namespace lumo::platform

namespace lumo::platform {
namespace {

// The client's language as gettext would choose it, among the three it speaks.
TEST(SystemLanguage, TheUsersLanguageIsReadInGettextsOrder) {
    using L = TextLanguage;
    struct Case {
        std::map<std::string, std::string> variables;
        L expected;
    };
    // In the list de:en_GB:zh_CN, de is skipped as untranslated and en_GB wins before zh_CN is
    // reached.
    const Case cases[] = {
        {{{"LANG", "zh_CN.UTF-8"}}, L::SimplifiedChinese},
        {{{"LANG", "zh_TW.UTF-8"}}, L::TraditionalChinese},
        {{{"LANG", "zh_HK.UTF-8"}}, L::TraditionalChinese},
        {{{"LANG", "zh_MO"}}, L::TraditionalChinese},
        {{{"LANG", "zh_SG.UTF-8"}}, L::SimplifiedChinese},
        {{{"LANG", "en_GB.UTF-8"}}, L::English},
        {{{"LANG", "de_DE.UTF-8"}}, L::SimplifiedChinese},  // no German: the window's own texts
        {{{"LANG", "C.UTF-8"}}, L::SimplifiedChinese},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, L::English},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}},
         L::SimplifiedChinese},
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_TW:zh_CN"}}, L::TraditionalChinese},
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "de:en_GB:zh_CN"}}, L::English},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "de:fr"}}, L::SimplifiedChinese},  // untranslated
        {{{"LANG", "C"}, {"LANGUAGE", "en"}}, L::SimplifiedChinese},  // gettext ignores it then
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}}, L::English},      // empty counts as unset
        {{{"LANG", "zh_Hant_TW.UTF-8"}}, L::TraditionalChinese},
    };
    for (const Case& c : cases) {
        std::string given;
        for (const auto& [name, value] : c.variables) given += name + "=" + value + " ";
        SCOPED_TRACE(given);
        // An unset variable gives null but an empty one gives "", so the empty LC_ALL case stays
        // distinct. The pointers stay valid because the table outlives the call.
        const auto variable = [&c](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(UserTextLanguage(variable), c.expected);
    }
}

}  // namespace
}  // namespace lumo::platform
