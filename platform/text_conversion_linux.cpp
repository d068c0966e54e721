#include "platform/text_conversion.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace lumo::platform {
namespace {

std::string Normalised(std::string_view codeset) {
    std::string out;
    for (char c : codeset) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

bool IsUtf8(std::string_view codeset) { return Normalised(codeset) == "UTF8"; }

bool IsUnicodeTarget(std::string_view codeset) {
    return Normalised(codeset).rfind("UTF", 0) == 0;
}

std::string ReadAnsiCodeset() {
    locale_t loc = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return "UTF-8";
    std::string codeset = ::nl_langinfo_l(CODESET, loc);
    ::freelocale(loc);
    const std::string n = Normalised(codeset);
    if (codeset.empty() || n == "ANSIX341968" || n == "ASCII" || n == "USASCII") return "UTF-8";
    return codeset;
}

// Length of the UTF-8 sequence that starts with `lead`, 1 for a stray byte.
size_t Utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

std::string Replacement(std::string_view to) {
    if (!IsUnicodeTarget(to)) return "?";
    return ConvertEncoding("\xEF\xBF\xBD", "UTF-8", to);
}

}  // namespace

const std::string& AnsiCodeset() {
    static const std::string codeset = ReadAnsiCodeset();
    return codeset;
}

std::string ConvertEncoding(std::string_view text, std::string_view from, std::string_view to) {
    if (text.empty()) return {};
    const std::string toName(to);
    const std::string fromName(from);
    iconv_t cd = ::iconv_open(toName.c_str(), fromName.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);

    const bool fromUtf8 = IsUtf8(from);
    std::string replacement;
    std::string out;
    out.resize(text.size() * 4 + 16);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    size_t used = 0;
    while (inLeft > 0) {
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        const size_t rc = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL: skip the offending character and mark it.
        if (replacement.empty()) replacement = Replacement(to);
        size_t skip = fromUtf8 ? Utf8SequenceLength(static_cast<unsigned char>(*in)) : 1;
        skip = std::min(skip, inLeft);
        in += skip;
        inLeft -= skip;
        if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
        std::memcpy(out.data() + used, replacement.data(), replacement.size());
        used += replacement.size();
    }
    // Flush any shift state of stateful encodings.
    for (;;) {
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        if (::iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1)) {
            used = out.size() - outLeft;
            break;
        }
        if (errno != E2BIG) break;
        out.resize(out.size() * 2);
    }
    ::iconv_close(cd);
    out.resize(used);
    return out;
}

std::string Utf8ToAnsi(std::string_view utf8, std::string_view ansiCodeset) {
    return ConvertEncoding(utf8, "UTF-8", ansiCodeset);
}
std::string Utf8ToAnsi(std::string_view utf8) { return Utf8ToAnsi(utf8, AnsiCodeset()); }

std::string AnsiToUtf8(std::string_view ansi, std::string_view ansiCodeset) {
    return ConvertEncoding(ansi, ansiCodeset, "UTF-8");
}
std::string AnsiToUtf8(std::string_view ansi) { return AnsiToUtf8(ansi, AnsiCodeset()); }

std::u16string AnsiToWide(std::string_view ansi, std::string_view ansiCodeset) {
    const std::string bytes = ConvertEncoding(ansi, ansiCodeset, "UTF-16LE");
    std::u16string wide(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return wide;
}
std::u16string AnsiToWide(std::string_view ansi) { return AnsiToWide(ansi, AnsiCodeset()); }

}  // namespace lumo::platform
