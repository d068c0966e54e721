#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::updater {

// A read-only INI file with the classic profile-function rules: section and key names
// match without regard to case, the first occurrence wins, values are trimmed and lose one
// pair of surrounding quotes, strings are cut at 511 characters, and integers are their
// leading decimal digits (0 when there are none). The file may be UTF-8 (with or without a
// byte-order mark), UTF-16 with a byte-order mark, or in the locale's encoding.
class IniFile {
public:
    static constexpr size_t kMaxValueChars = 511;

    IniFile() = default;
    // Reads the whole file; a missing or unreadable file reads as empty.
    static IniFile Load(const std::string& path);
    static IniFile Parse(std::string_view bytes);

    bool Loaded() const { return loaded_; }
    bool HasSection(std::string_view section) const;
    // Names of all sections, in file order.
    std::vector<std::string> SectionNames() const;
    // UTF-8 text of the key, or `fallback` when the section or key is missing.
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view fallback = {}) const;
    // Leading decimal digits of the value as an unsigned 32-bit number (wrapping);
    // `fallback` when the section or key is missing.
    uint32_t GetInt(std::string_view section, std::string_view key, uint32_t fallback = 0) const;

private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };
    const Section* FindSection(std::string_view name) const;
    const std::string* FindValue(std::string_view section, std::string_view key) const;

    std::vector<Section> sections_;
    bool loaded_ = false;
};

// Compares section or key names as the profile functions do (ASCII letters without case).
bool EqualsNoCase(std::string_view a, std::string_view b);

// Leading decimal digits of `text` (after leading blanks) as an unsigned 32-bit number.
uint32_t ProfileInt(std::string_view text);

}  // namespace lumo::updater
