#pragma once

namespace lumo {

// The product name: the "%s" of the client's window titles and the caption of the main
// window's own message boxes.
inline constexpr const char* kProductName = "Lumo";

}  // namespace lumo
