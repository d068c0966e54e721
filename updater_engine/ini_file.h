#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumo::updater {

// A read-only INI file with the classic profile-function rules: lines end at LF, CRLF or a
// lone CR; section and key names match without regard to case and are trimmed, also when
// asked for; a section name runs to the last "]" of its line (a "[" line without "]" is no
// header); only the first occurrence of a section is searched, and the first line of a key
// wins, a line without "=" being that key with an empty value; values are trimmed, end at a
// NUL byte and lose one pair of surrounding quotes; strings are cut at 511 characters; a
// trailing Ctrl-Z is dropped. The file may be UTF-8 (with or without a byte-order mark),
// UTF-16 with a byte-order mark, or in the locale's encoding; a byte its encoding refuses
// becomes one replacement mark. Sections are found through an index, so reading costs time
// in proportion to the file's size.
class IniFile {
  public:
    static constexpr size_t kMaxValueChars = 511;

    IniFile() = default;
    // Reads the whole file; a missing or unreadable file reads as empty.
    static IniFile Load(const std::string& path);
    static IniFile Parse(std::string_view bytes);

    bool Loaded() const { return loaded_; }
    bool HasSection(std::string_view section) const;
    // Names of all sections, in file order (a repeated section once).
    std::vector<std::string> SectionNames() const;
    // UTF-8 text of the key, or `fallback` when the section or key is missing.
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view fallback = {}) const;
    // The value as a number (ProfileInt); `fallback` when the section or key is missing.
    uint32_t GetInt(std::string_view section, std::string_view key, uint32_t fallback = 0) const;

    struct Entry {
        std::string_view key;
        std::string_view value;
    };
    struct Section {
        std::string_view name;
        size_t firstEntry = 0;  // its lines are entries [firstEntry, firstEntry + entryCount)
        size_t entryCount = 0;
    };
    // For reading many keys of one section with one lookup: the section, or null.
    const Section* FindSection(std::string_view name) const;
    // Sections in file order (a repeated section once).
    const std::vector<Section>& Sections() const { return sections_; }
    std::string GetString(const Section* section, std::string_view key,
                          std::string_view fallback = {}) const;
    uint32_t GetInt(const Section* section, std::string_view key, uint32_t fallback = 0) const;

    // Every key line of every occurrence of `section`, in file order: what the lookups read (the
    // first occurrence, the first line of a key) and what they pass over. Values as GetString
    // gives them, without the cut.
    struct Line {
        std::string_view key;
        std::string_view value;
        bool repeatedSection = false;  // in a second (or later) occurrence of the section
    };
    std::vector<Line> LinesOfEveryOccurrence(std::string_view section) const;

  private:
    struct NoCaseHash {
        size_t operator()(std::string_view name) const;
    };
    struct NoCaseEqual {
        bool operator()(std::string_view a, std::string_view b) const;
    };
    const std::string_view* FindValue(const Section* section, std::string_view key) const;

    // Names and values are views into the converted text, which copies share.
    std::shared_ptr<const std::string> text_;
    std::vector<Section> sections_;
    // Later occurrences of a section: never searched, only listed (LinesOfEveryOccurrence).
    std::vector<Section> repeatedSections_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, size_t, NoCaseHash, NoCaseEqual> sectionIndex_;
    // Where the next lookup most likely goes: readers ask for sections in file order
    // ("CommonFile1", "CommonFile2"...), and a look at the next section costs less than the index.
    struct NextHint {
        mutable std::atomic<size_t> section{0};
        NextHint() = default;
        NextHint(const NextHint& other) : section(other.section.load(std::memory_order_relaxed)) {}
        NextHint& operator=(const NextHint& other) {
            section.store(other.section.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    } hint_;
    bool loaded_ = false;
};

// Compares section or key names as the profile functions do (ASCII letters without case).
bool EqualsNoCase(std::string_view a, std::string_view b);

// A value as the profile functions read a number: trimmed, one pair of quotes removed, an
// optional sign, a lower-case "0x", "0o" or "0b" prefix, then the digits of that base up to
// the first other character, as an unsigned 32-bit number (wrapping; "-5" is 4294967291).
uint32_t ProfileInt(std::string_view text);

}  // namespace lumo::updater
