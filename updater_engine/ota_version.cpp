/*
 * Decides whether an offered version beats the current one: Read cuts each string at its first and
 * last dot, LeadingNumber clamps each piece to an int, and CompareVersions lets the first
 * differing number settle it, so equal versions count as not newer.
 */
#include "updater_engine/ota_version.h"

#include <climits>

namespace lumo {
namespace {

struct VersionParts {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

bool Read(const std::string& version, VersionParts& parts) {
    const size_t first = version.find('.');
    if (first == std::string::npos || first == 0) return false;
    const size_t last = version.rfind('.');
    parts.major = LeadingNumber(version.substr(0, first));
    // With one dot, last - first - 1 would wrap to the largest size_t and substr would take all
    // the rest, giving "1.2" a minor of 2; hence the test.
    parts.minor = last > first ? LeadingNumber(version.substr(first + 1, last - first - 1)) : 0;
    parts.patch = LeadingNumber(version.substr(last + 1));
    return true;
}

}  // namespace

int LeadingNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once value passes INT_MAX, further digits are skipped, so it stays at or below
        // 21474836479 and cannot overflow however long the text.
        if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

VersionOrder CompareVersions(const std::string& current, const std::string& offered) {
    VersionParts mine;
    VersionParts theirs;
    if (!Read(current, mine) || !Read(offered, theirs)) return VersionOrder::NoResult;
    if (mine.major != theirs.major)
        return mine.major < theirs.major ? VersionOrder::Newer : VersionOrder::NotNewer;
    if (mine.minor != theirs.minor)
        return mine.minor < theirs.minor ? VersionOrder::Newer : VersionOrder::NotNewer;
    return mine.patch < theirs.patch ? VersionOrder::Newer : VersionOrder::NotNewer;
}

}  // namespace lumo
