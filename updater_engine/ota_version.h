#pragma once

#include <string>

namespace lumo {

enum class VersionOrder {
    Newer,     // the offered version is newer than the current one
    NotNewer,  // equal or older
    NoResult,  // a version lacks the form: no "." or one at its start
};

// Compares two versions as three numbers: the text before the first ".", the text between
// the first and the last "." (none when there is only one), and the text after the last
// ".", each read like the C library's atoi (leading blanks, a sign, digits up to the first
// other character). So "1.2" reads 1, 0, 2 and "1.2.3.4" reads 1, 2, 4.
VersionOrder CompareVersions(const std::string& current, const std::string& offered);

// The number at the start of `text` as atoi reads it; out-of-range values are clamped.
int LeadingNumber(const std::string& text);

}  // namespace lumo
