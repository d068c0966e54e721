#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::platform {

// The system's default language as a Windows language identifier (2052 Chinese PRC,
// 1028 Chinese Taiwan, 1033 English US...). Read from LANG in /etc/locale.conf or
// /etc/default/locale; 1033 when there is none or it is not known. The user's own
// session language plays no part, as the updaters' texts follow the system.
uint16_t GetSystemDefaultLangID();

// The language identifier of a locale name such as "zh_CN.UTF-8" or "de_DE@euro";
// 1033 for unknown names and for C/POSIX.
uint16_t LangIdFromLocaleName(std::string_view locale);

// The LANG value of a locale configuration file's text ("" when absent).
std::string LangFromLocaleConfig(std::string_view text);

}  // namespace lumo::platform

namespace lumo::platform {

// The three languages of Lumo's own texts; tables of texts hold one column each, in this order.
enum class TextLanguage : uint8_t { SimplifiedChinese = 0, TraditionalChinese = 1, English = 2 };
inline constexpr size_t kTextLanguageCount = 3;
inline constexpr size_t ColumnOf(TextLanguage language) {
    return static_cast<size_t>(language);
}

// Which language a language identifier reads: Simplified Chinese (2052, 4100), Traditional
// Chinese (1028, 3076, 5124), English (everything else).
TextLanguage TextLanguageOf(uint16_t languageId);

// The language the client speaks to the user who runs it, read as gettext reads it: the
// entries of LANGUAGE in turn (unless the locale is C or POSIX), then the first of LC_ALL,
// LC_MESSAGES and LANG that is set; none set: the system's (GetSystemDefaultLangID). Chinese
// of Taiwan, Hong Kong and Macao (and "zh_Hant") reads Traditional Chinese, any English
// reads English, and everything else keeps the window's own Simplified Chinese. `variable`
// reads the environment (tests give their own).
TextLanguage UserTextLanguage(const std::function<const char*(const char*)>& variable = {});

// Which of the three a locale name reads ("zh_TW.UTF-8", "en", "zh_Hant_HK"); none for any
// other language.
std::optional<TextLanguage> TextLanguageOfLocale(std::string_view locale);

}  // namespace lumo::platform
