#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/text_conversion.h"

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

// The size of one unit of `codeset`: what a refused sequence costs, so that nothing after
// it is lost.
size_t UnitSize(std::string_view codeset) {
    const std::string n = Normalised(codeset);
    return n.rfind("UTF16", 0) == 0 || n.rfind("UCS2", 0) == 0 ? 2 : 1;
}

// How many bytes at `in` make one whole character of the source encoding (then the target
// cannot hold it and the whole character is marked once), or 0 when they make none (then
// only the refused unit is).
size_t WholeCharacterLength(iconv_t probe, const char* in, size_t inLeft, size_t unit) {
    if (probe == reinterpret_cast<iconv_t>(-1)) return 0;
    for (size_t length = unit; length <= 4 && length <= inLeft; length += unit) {
        ::iconv(probe, nullptr, nullptr, nullptr, nullptr);
        char* from = const_cast<char*>(in);
        size_t fromLeft = length;
        char decoded[8];
        char* to = decoded;
        size_t toLeft = sizeof decoded;
        if (::iconv(probe, &from, &fromLeft, &to, &toLeft) != static_cast<size_t>(-1) &&
            fromLeft == 0 && sizeof decoded - toLeft == 4) {
            return length;
        }
    }
    return 0;
}

// UTF-8 as the standard defines it (no overlong forms, no surrogates, nothing above
// U+10FFFF), each byte outside a valid sequence replaced by U+FFFD; the converter alone lets
// some of them through.
std::string StrictUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t validFrom = 0;  // start of the run of valid bytes not yet copied
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = k == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
        }
        if (valid) {
            i += length;
        } else {
            out.append(text.substr(validFrom, i - validFrom));
            out += "\xEF\xBF\xBD";
            validFrom = ++i;
        }
    }
    out.append(text.substr(validFrom));
    return out;
}

std::string Replacement(std::string_view to) {
    if (!IsUnicodeTarget(to)) return "?";
    return ConvertEncoding("\xEF\xBF\xBD", "UTF-8", to);
}

}  // namespace

namespace {
std::string ConvertValid(std::string_view text, std::string_view from, std::string_view to);
}  // namespace

const std::string& AnsiCodeset() {
    static const std::string codeset = ReadAnsiCodeset();
    return codeset;
}

std::string ConvertEncoding(std::string_view text, std::string_view from, std::string_view to) {
    if (text.empty()) return {};
    if (Normalised(from) == "UTF8") {
        std::string valid = StrictUtf8(text);
        if (Normalised(to) == "UTF8") return valid;
        return ConvertValid(valid, from, to);
    }
    return ConvertValid(text, from, to);
}

namespace {

std::string ConvertValid(std::string_view text, std::string_view from, std::string_view to) {
    const std::string toName(to);
    const std::string fromName(from);
    iconv_t cd = ::iconv_open(toName.c_str(), fromName.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);

    const size_t unit = UnitSize(from);
    iconv_t probe = reinterpret_cast<iconv_t>(-1);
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
        // EILSEQ or EINVAL: one mark for the refused byte (or 16-bit unit), then go on with the
        // next; the bytes a broken lead byte claims may well be good text of their own.
        if (replacement.empty()) {
            replacement = Replacement(to);
            probe = ::iconv_open("UTF-32LE", fromName.c_str());
        }
        const size_t whole = errno == EILSEQ ? WholeCharacterLength(probe, in, inLeft, unit) : 0;
        const size_t skip = std::min(whole != 0 ? whole : unit, inLeft);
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
    if (probe != reinterpret_cast<iconv_t>(-1)) ::iconv_close(probe);
    out.resize(used);
    return out;
}

}  // namespace

std::string Utf8ToAnsi(std::string_view utf8, std::string_view ansiCodeset) {
    return ConvertEncoding(utf8, "UTF-8", ansiCodeset);
}
std::string Utf8ToAnsi(std::string_view utf8) {
    return Utf8ToAnsi(utf8, AnsiCodeset());
}

std::string AnsiToUtf8(std::string_view ansi, std::string_view ansiCodeset) {
    return ConvertEncoding(ansi, ansiCodeset, "UTF-8");
}
std::string AnsiToUtf8(std::string_view ansi) {
    return AnsiToUtf8(ansi, AnsiCodeset());
}

std::u16string AnsiToWide(std::string_view ansi, std::string_view ansiCodeset) {
    const std::string bytes = ConvertEncoding(ansi, ansiCodeset, "UTF-16LE");
    std::u16string wide(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return wide;
}
std::u16string AnsiToWide(std::string_view ansi) {
    return AnsiToWide(ansi, AnsiCodeset());
}

}  // namespace lumo::platform
