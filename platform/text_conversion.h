#pragma once

#include <string>
#include <string_view>

namespace lumo::platform {

// The "ANSI" encoding of this process: the narrow encoding of the user's locale
// (LC_ALL / LC_CTYPE / LANG), read once without touching the process-wide locale.
// A plain C or POSIX locale counts as UTF-8, as it does for Qt.
const std::string& AnsiCodeset();

// Re-encodes `text` from one iconv encoding to another. Bytes that are not valid in `from`
// and characters that `to` cannot represent become '?' (narrow targets) or U+FFFD (UTF
// targets), so that a bad byte never loses the rest of the text. Thread-safe.
std::string ConvertEncoding(std::string_view text, std::string_view from, std::string_view to);

// Text from the headset arrives as UTF-8 and is shown through the ANSI encoding; names
// typed by the user go back to the headset as UTF-8. The overloads without a codeset use
// AnsiCodeset(); tests pass one (for example "GBK").
std::string Utf8ToAnsi(std::string_view utf8);
std::string Utf8ToAnsi(std::string_view utf8, std::string_view ansiCodeset);
std::string AnsiToUtf8(std::string_view ansi);
std::string AnsiToUtf8(std::string_view ansi, std::string_view ansiCodeset);

// Narrow ANSI text to screen text (UTF-16). Thread-safe: no locale is switched.
std::u16string AnsiToWide(std::string_view ansi);
std::u16string AnsiToWide(std::string_view ansi, std::string_view ansiCodeset);

}  // namespace lumo::platform
