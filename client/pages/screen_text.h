#pragma once

#include <QString>
#include <string_view>

#include "platform/text_conversion.h"

namespace lumo {

// Narrow text in the ANSI encoding, as the pages receive it, to screen text.
inline QString AnsiToScreenText(std::string_view ansi) {
    return QString::fromStdU16String(platform::AnsiToWide(ansi));
}

}  // namespace lumo
