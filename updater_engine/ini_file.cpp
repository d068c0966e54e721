/*
 * Turns INI text into views over one UTF-8 buffer and answers lookups by section and key, ignoring
 * ASCII case. Parse converts the bytes, cuts them into lines and files the keys and values in one
 * flat list, where a section is a start index and a count. Lookups find the section first, then
 * scan its stretch of that list; quotes, numbers and length limits are dealt with only when a
 * value is read. The views point into the buffer held by text_, so it must outlive them. Lookups
 * are const but share one atomic hint about the last section found.
 */
#include "updater_engine/ini_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/text_conversion.h"

namespace lumo::updater {
// Folds only A to Z, whatever the locale; bytes of non-ASCII letters must match exactly.
// NoCaseHash folds the same range and has to stay in step.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

std::string_view Trim(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string ToUtf8(std::string_view bytes) {
    // Bytes that are not valid in the file's encoding become marks, one per byte.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return platform::ConvertEncoding(bytes.substr(3), "UTF-8", "UTF-8");
    if (bytes.substr(0, 2) == "\xFF\xFE") {
        return platform::ConvertEncoding(bytes.substr(2), "UTF-16LE", "UTF-8");
    }
    if (bytes.substr(0, 2) == "\xFE\xFF") {
        return platform::ConvertEncoding(bytes.substr(2), "UTF-16BE", "UTF-8");
    }
    // Without a byte order mark the encoding is found by trial: if converting UTF-8 to itself
    // changes nothing, the bytes were valid UTF-8. One invalid byte makes the whole text go
    // through the ANSI conversion instead.
    std::string asUtf8 = platform::ConvertEncoding(bytes, "UTF-8", "UTF-8");
    if (asUtf8 == bytes) return asUtf8;
    return platform::AnsiToUtf8(bytes);
}

// One pair of surrounding quotes (double or single) removed.
std::string_view Unquoted(std::string_view text) {
    // The size check keeps a lone quote character from counting as both ends. Callers trim before
    // this, so blanks inside the quotes survive: `" a "` gives ` a `.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// The next line of `rest`: lines end at LF, CRLF or a lone CR.
std::string_view NextLine(std::string_view& rest) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '\n' && rest[end] != '\r') ++end;
    if (end == rest.size()) end = std::string_view::npos;
    const std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
        rest = {};
    } else {
        // CRLF is skipped as one line end; otherwise each such line would be followed by an empty
        // one.
        const size_t skip =
            rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1;
        rest.remove_prefix(end + skip);
    }
    return line;
}

// Cuts UTF-8 text after `limit` UTF-16 code units.
std::string CutToChars(std::string_view text, size_t limit) {
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A four-byte UTF-8 sequence is a surrogate pair in UTF-16, so it costs two units and is
        // kept or dropped whole. With limit 3, two letters and an emoji give 2 + 2 > 3, and only
        // the letters stay.
        const size_t needed = length == 4 ? 2 : 1;
        if (units + needed > limit) break;
        units += needed;
        i += length;
    }
    // A sequence broken off at the end of the text can push i past the size, hence the min.
    return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

// Reads an optional sign, an optional lower-case prefix 0x, 0o or 0b, then digits up to the first
// character that is not one in that base. "0x1F" gives 31, "12abc" gives 12, "010" gives 10, and
// text without digits gives 0.
uint32_t ProfileInt(std::string_view text) {
    text = Unquoted(Trim(text));
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    uint32_t base = 10;
    if (text.size() >= 2 && text[0] == '0') {
        if (text[1] == 'x') base = 16;
        if (text[1] == 'o') base = 8;
        if (text[1] == 'b') base = 2;
        if (base != 10) text.remove_prefix(2);
    }
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        if (digit >= base) break;
        // Too large a number wraps modulo 2^32 instead of failing.
        value = value * base + digit;
    }
    // A negative number comes back as its two's complement: "-1" gives 4294967295.
    return negative ? 0u - value : value;
}

IniFile IniFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an object without sections, so lookups on it return
    // their fallbacks.
    if (!in) return IniFile();
    std::ostringstream bytes;
    bytes << in.rdbuf();
    IniFile file = Parse(bytes.str());
    file.loaded_ = true;
    return file;
}

IniFile IniFile::Parse(std::string_view raw) {
    IniFile file;
    file.loaded_ = true;
    // The string sits on the heap behind a shared pointer, so its characters stay put when the
    // IniFile is moved and the views into them remain valid.
    auto text = std::make_shared<std::string>(ToUtf8(raw));
    if (!text->empty() && text->back() == '\x1A') text->pop_back();  // an old end-of-file mark
    file.text_ = text;
    // One allocation for all lines: a manifest may hold a great many.
    size_t lines = 1;
    size_t headers = 0;
    for (const char c : *text) {
        lines += c == '\n';
        headers += c == '[';
    }
    file.entries_.reserve(lines);
    // A '[' may also occur inside a value, so the line count caps the estimate. These are only
    // reservations; a wrong guess costs memory or a reallocation.
    file.sectionIndex_.reserve(std::min(headers, lines));
    file.sections_.reserve(std::min(headers, lines));
    std::string_view rest = *text;
    // The section the lines go to: in `sections_`, or a repeated one in `repeatedSections_`.
    std::vector<Section>* currentList = nullptr;
    while (!rest.empty()) {
        std::string_view line = NextLine(rest);
        line = Trim(line.substr(0, line.find('\0')));  // a value ends at a NUL
        if (line.empty() || line.front() == ';') continue;
        // The last ']' closes the name, and what follows it is ignored: "[a]b] x" names the
        // section "a]b". A line with '[' but no ']' is handled as a key below.
        const size_t close = line.rfind(']');
        if (line.front() == '[' && close != std::string_view::npos) {
            const std::string_view name = Trim(line.substr(1, close - 1));
            // Only the first occurrence of a section is searched; a repeated one is kept aside.
            currentList = file.sectionIndex_.emplace(name, file.sections_.size()).second
                              ? &file.sections_
                              : &file.repeatedSections_;
            currentList->push_back({name, file.entries_.size(), 0});
            continue;
        }
        // Lines before the first section header belong to no section and are dropped.
        if (currentList == nullptr) continue;
        // Fetched anew for each line, because adding a section may move the vector's elements.
        Section* current = &currentList->back();
        // A line without "=" is a key with an empty value; every line is kept, and a lookup
        // takes the first line of a key.
        const size_t equals = line.find('=');
        // The first "=" splits the line, so "a=b=c" has key "a" and value "b=c".
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : Trim(line.substr(equals + 1));
        file.entries_.push_back({key, value});
        ++current->entryCount;
    }
    return file;
}

// Names that NoCaseEqual calls equal must hash alike, so case is folded before a byte enters the
// hash.
size_t IniFile::NoCaseHash::operator()(std::string_view name) const {
    size_t hash = 14695981039346656037ull;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

bool IniFile::NoCaseEqual::operator()(std::string_view a, std::string_view b) const {
    return EqualsNoCase(a, b);
}

// Tries the section found last and the one after it before the hash index, which makes repeated
// questions and walks in file order cheap. A stale hint does no harm: the name is compared before
// the guess is used, and relaxed ordering suffices because the hint guards no other data.
const IniFile::Section* IniFile::FindSection(std::string_view name) const {
    name = Trim(name);
    for (size_t guess = hint_.section.load(std::memory_order_relaxed), tries = 0; tries < 2;
         ++guess, ++tries) {
        if (guess < sections_.size() && EqualsNoCase(sections_[guess].name, name)) {
            hint_.section.store(guess, std::memory_order_relaxed);
            return &sections_[guess];
        }
    }
    const auto found = sectionIndex_.find(name);
    if (found == sectionIndex_.end()) return nullptr;
    hint_.section.store(found->second, std::memory_order_relaxed);
    return &sections_[found->second];
}

// Null means that the section or the key is missing; a key with an empty value gives a pointer to
// an empty view.
const std::string_view* IniFile::FindValue(const Section* section, std::string_view key) const {
    if (section == nullptr) return nullptr;
    // A section holds a handful of keys, each asked for a few times: a scan in file order
    // finds the first line of a key without an index per section.
    const std::string_view wanted = Trim(key);
    for (size_t i = section->firstEntry; i < section->firstEntry + section->entryCount; ++i) {
        if (EqualsNoCase(entries_[i].key, wanted)) return &entries_[i].value;
    }
    return nullptr;
}

// Gives the lines of the first occurrence, then those of the repeated ones in file order.
// Duplicate keys are kept, and values are unquoted but not cut to kMaxValueChars.
std::vector<IniFile::Line> IniFile::LinesOfEveryOccurrence(std::string_view name) const {
    std::vector<Line> lines;
    auto add = [&](const Section& section, bool repeated) {
        for (size_t i = section.firstEntry; i < section.firstEntry + section.entryCount; ++i) {
            lines.push_back({entries_[i].key, Unquoted(entries_[i].value), repeated});
        }
    };
    if (const Section* first = FindSection(name)) add(*first, false);
    for (const Section& section : repeatedSections_) {
        if (EqualsNoCase(section.name, Trim(name))) add(section, true);
    }
    return lines;
}

std::vector<std::string> IniFile::SectionNames() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const Section& section : sections_) names.emplace_back(section.name);
    return names;
}

bool IniFile::HasSection(std::string_view section) const {
    return FindSection(section) != nullptr;
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view fallback) const {
    return GetString(FindSection(section), key, fallback);
}

uint32_t IniFile::GetInt(std::string_view section, std::string_view key, uint32_t fallback) const {
    return GetInt(FindSection(section), key, fallback);
}

// The fallback is used only when the key is missing, not when its value is empty. It is cut to
// kMaxValueChars like a value, but keeps its quotes.
std::string IniFile::GetString(const Section* section, std::string_view key,
                               std::string_view fallback) const {
    const std::string_view* value = FindValue(section, key);
    const std::string_view text = value != nullptr ? Unquoted(*value) : fallback;
    return CutToChars(text, kMaxValueChars);
}

// A key that is present but holds no number gives 0, not the fallback.
uint32_t IniFile::GetInt(const Section* section, std::string_view key, uint32_t fallback) const {
    const std::string_view* value = FindValue(section, key);
    return value != nullptr ? ProfileInt(*value) : fallback;
}

}  // namespace lumo::updater
