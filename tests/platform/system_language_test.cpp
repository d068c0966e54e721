#include "platform/system_language.h"

#include <gtest/gtest.h>

namespace lumo::platform {
namespace {

TEST(SystemLanguage, LocaleNamesMapToWindowsLanguageIdentifiers) {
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
    EXPECT_EQ(LangFromLocaleConfig("# generated\nLANGUAGE=en_US:en\nLANG=\"zh_CN.UTF-8\"\n"),
              "zh_CN.UTF-8");
    EXPECT_EQ(LangFromLocaleConfig("export LANG=zh_TW.UTF-8\n"), "zh_TW.UTF-8");
    EXPECT_EQ(LangFromLocaleConfig("LC_ALL=C\n"), "");
}

}  // namespace
}  // namespace lumo::platform
