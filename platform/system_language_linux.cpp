/*
 * Derives two separate answers from locale names: the system's Windows language identifier and the
 * text language for the user. The identifier comes from the configuration files through
 * LangFromLocaleConfig and a table lookup. The text language comes from the environment and falls
 * back to those same files only when no locale variable is set. Nothing is cached, so a later call
 * sees changed files or variables.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/system_language.h"

namespace lumo::platform {
namespace {

constexpr uint16_t kEnglishUs = 1033;

struct LocaleId {
    const char* name;
    uint16_t id;
};

// Country-specific locales first; the bare language codes give the main country's
// identifier.
constexpr LocaleId kLocales[] = {
    {"zh_CN", 2052}, {"zh_SG", 4100},  {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh_MO", 5124},
    {"en_US", 1033}, {"en_GB", 2057},  {"en_AU", 3081}, {"en_CA", 4105}, {"en_IE", 6153},
    {"en_NZ", 5129}, {"en_IN", 16393}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"de_DE", 1031},
    {"de_AT", 3079}, {"de_CH", 2055},  {"fr_FR", 1036}, {"fr_CA", 3084}, {"fr_BE", 2060},
    {"fr_CH", 4108}, {"es_ES", 3082},  {"es_MX", 2058}, {"it_IT", 1040}, {"pt_BR", 1046},
    {"pt_PT", 2070}, {"ru_RU", 1049},  {"nl_NL", 1043}, {"nl_BE", 2067}, {"sv_SE", 1053},
    {"da_DK", 1030}, {"nb_NO", 1044},  {"fi_FI", 1035}, {"pl_PL", 1045}, {"cs_CZ", 1029},
    {"hu_HU", 1038}, {"tr_TR", 1055},  {"el_GR", 1032}, {"he_IL", 1037}, {"ar_SA", 1025},
    {"th_TH", 1054}, {"vi_VN", 1066},  {"id_ID", 1057}, {"uk_UA", 1058}, {"zh", 2052},
    {"en", 1033},    {"ja", 1041},     {"ko", 1042},    {"de", 1031},    {"fr", 1036},
    {"es", 3082},    {"it", 1040},     {"pt", 2070},    {"ru", 1049},    {"nl", 1043},
};

// An unreadable file gives empty text, which the parser treats like a file without LANG.
std::string ReadFile(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A trailing '\r' goes too, so files with CRLF line ends parse the same.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// Looks for the whole name first and for the bare language second: "de_LU.UTF-8" is cut to
// "de_LU", which the table lacks, and then "de" gives 1031.
uint16_t LangIdFromLocaleName(std::string_view locale) {
    // Drop the encoding and modifier: "zh_CN.UTF-8@x" -> "zh_CN".
    const size_t cut = locale.find_first_of(".@");
    if (cut != std::string_view::npos) locale = locale.substr(0, cut);
    for (const LocaleId& entry : kLocales) {
        if (locale == entry.name) return entry.id;
    }
    // A name without an underscore was already compared whole above, so it goes straight to the
    // default.
    const size_t underscore = locale.find('_');
    if (underscore != std::string_view::npos) {
        const std::string_view language = locale.substr(0, underscore);
        for (const LocaleId& entry : kLocales) {
            if (language == entry.name) return entry.id;
        }
    }
    return kEnglishUs;
}

// Goes through the text line by line and keeps the last LANG assignment, as a shell reading the
// file would: LANG=de_DE followed by LANG="zh_CN.UTF-8" gives zh_CN.UTF-8. A later empty
// assignment clears an earlier one.
std::string LangFromLocaleConfig(std::string_view text) {
    std::string lang;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = Trim(text.substr(0, eol));
        // The rest is taken before any `continue` below, otherwise a skipped line would be read
        // again forever.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
        if (line.rfind("LANG=", 0) != 0) continue;
        std::string_view value = Trim(line.substr(5));
        // The size check keeps a lone quote from counting as both the opening and the closing one,
        // which would make size() - 2 wrap around.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        lang = std::string(value);
    }
    return lang;
}

namespace {

// LANG of the system's locale configuration; "" when none is configured.
std::string SystemLocaleName() {
    // The first file with a non-empty LANG decides; an empty or absent one passes the question to
    // the next.
    for (const char* path : {"/etc/locale.conf", "/etc/default/locale"}) {
        std::string lang = LangFromLocaleConfig(ReadFile(path));
        if (!lang.empty()) return lang;
    }
    return {};
}

}  // namespace

uint16_t GetSystemDefaultLangID() {
    const std::string lang = SystemLocaleName();
    return lang.empty() ? kEnglishUs : LangIdFromLocaleName(lang);
}

}  // namespace lumo::platform

namespace lumo::platform {

TextLanguage TextLanguageOf(uint16_t languageId) {
    switch (languageId) {
        case 2052:
        case 4100:
            return TextLanguage::SimplifiedChinese;
        case 1028:
        case 3076:
        case 5124:
            return TextLanguage::TraditionalChinese;
        // Other languages read English here, whereas UserTextLanguage gives them Simplified
        // Chinese: 1031 yields English, but a user locale of "de_DE" does not.
        default:
            return TextLanguage::English;
    }
}

}  // namespace lumo::platform

namespace lumo::platform {

std::optional<TextLanguage> TextLanguageOfLocale(std::string_view locale) {
    const size_t cut = locale.find_first_of(".@");
    if (cut != std::string_view::npos) locale = locale.substr(0, cut);
    // The prefix must end at the end of the name or at a separator, so "en" matches "en" and
    // "en_GB" but not a longer language code such as "enm".
    const auto startsWith = [&locale](std::string_view prefix) {
        return locale.substr(0, prefix.size()) == prefix &&
               (locale.size() == prefix.size() || locale[prefix.size()] == '_' ||
                locale[prefix.size()] == '-');
    };
    if (startsWith("en")) return TextLanguage::English;
    if (!startsWith("zh")) return std::nullopt;
    // Any Chinese name not listed here, such as "zh", "zh_CN" or "zh_SG", falls through to
    // Simplified Chinese. "zh_Hant_HK" is caught by its "zh_Hant" part.
    for (const std::string_view traditional :
         {"zh_TW", "zh_HK", "zh_MO", "zh_Hant", "zh-TW", "zh-HK", "zh-MO", "zh-Hant"}) {
        if (startsWith(traditional)) return TextLanguage::TraditionalChinese;
    }
    return TextLanguage::SimplifiedChinese;
}

TextLanguage UserTextLanguage(const std::function<const char*(const char*)>& variable) {
    // Unset and empty variables both come back as an empty view, so an empty LC_ALL does not hide
    // LANG.
    const auto read = [&variable](const char* name) -> std::string_view {
        const char* value = variable ? variable(name) : std::getenv(name);
        return value == nullptr ? std::string_view() : std::string_view(value);
    };
    std::string_view locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = read(name);
        if (!locale.empty()) break;
    }
    // `locale` is only a view, so the configured name needs this string to stay alive until the
    // function returns. The files are read only when no variable gave a locale.
    const std::string system = locale.empty() ? SystemLocaleName() : std::string();
    if (locale.empty()) locale = system;
    // The encoding is cut first so that "C.UTF-8" also counts as C and LANGUAGE is ignored.
    const std::string_view plain = locale.substr(0, locale.find_first_of(".@"));
    if (plain != "C" && plain != "POSIX") {
        std::string_view list = read("LANGUAGE");
        // A list none of whose languages is spoken here leaves the texts untranslated, as
        // gettext does: the window as designed.
        const bool listed = !list.empty();
        // Order expresses preference: in "de:zh_TW:en", "de" gives no match and "zh_TW" then
        // returns Traditional Chinese before "en" is seen.
        while (!list.empty()) {
            const size_t colon = list.find(':');
            const std::optional<TextLanguage> entry = TextLanguageOfLocale(list.substr(0, colon));
            if (entry) return *entry;
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
        // The locale is not consulted after a list without a match: LANGUAGE "de:fr" with LANG
        // "en_US.UTF-8" still gives Simplified Chinese.
        if (listed) return TextLanguage::SimplifiedChinese;
    }
    return TextLanguageOfLocale(locale).value_or(TextLanguage::SimplifiedChinese);
}

}  // namespace lumo::platform
