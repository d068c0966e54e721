#include "updater_engine/ini_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/text_conversion.h"

namespace lumo::updater {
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
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t extra;
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        if (i + extra >= s.size() && extra > 0) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string ToUtf8(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") {
        return platform::ConvertEncoding(bytes.substr(2), "UTF-16LE", "UTF-8");
    }
    if (bytes.substr(0, 2) == "\xFE\xFF") {
        return platform::ConvertEncoding(bytes.substr(2), "UTF-16BE", "UTF-8");
    }
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return platform::AnsiToUtf8(bytes);
}

// Cuts UTF-8 text after `limit` UTF-16 code units.
std::string CutToChars(std::string_view text, size_t limit) {
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const size_t needed = length == 4 ? 2 : 1;
        if (units + needed > limit) break;
        units += needed;
        i += length;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

uint32_t ProfileInt(std::string_view text) {
    text = Trim(text);
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    return value;
}

IniFile IniFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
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
    const std::string text = ToUtf8(raw);
    std::string_view rest = text;
    Section* current = nullptr;
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            const std::string_view name =
                Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
            current = nullptr;
            for (Section& section : file.sections_) {
                if (EqualsNoCase(section.name, name)) current = &section;
            }
            if (current == nullptr) {
                file.sections_.push_back({std::string(name), {}});
                current = &file.sections_.back();
            }
            continue;
        }
        const size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) continue;
        current->entries.push_back(
            {std::string(Trim(line.substr(0, equals))), std::string(Trim(line.substr(equals + 1)))});
    }
    return file;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
    for (const Section& section : sections_) {
        if (EqualsNoCase(section.name, name)) return &section;
    }
    return nullptr;
}

const std::string* IniFile::FindValue(std::string_view section, std::string_view key) const {
    const Section* found = FindSection(section);
    if (found == nullptr) return nullptr;
    for (const Entry& entry : found->entries) {
        if (EqualsNoCase(entry.key, key)) return &entry.value;
    }
    return nullptr;
}

std::vector<std::string> IniFile::SectionNames() const {
    std::vector<std::string> names;
    for (const Section& section : sections_) names.push_back(section.name);
    return names;
}

bool IniFile::HasSection(std::string_view section) const { return FindSection(section) != nullptr; }

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view fallback) const {
    const std::string* value = FindValue(section, key);
    std::string_view text = value != nullptr ? std::string_view(*value) : fallback;
    if (value != nullptr && text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
        text = text.substr(1, text.size() - 2);
    }
    return CutToChars(text, kMaxValueChars);
}

uint32_t IniFile::GetInt(std::string_view section, std::string_view key, uint32_t fallback) const {
    const std::string* value = FindValue(section, key);
    return value != nullptr ? ProfileInt(*value) : fallback;
}

}  // namespace lumo::updater
