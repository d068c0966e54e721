#pragma once

#include <string>

namespace lumo::platform {

// The per-user and system folders that installation paths may name. Each is returned
// without a trailing '/', or empty when it cannot be determined on this system.
enum class SpecialFolder {
    Windows,
    System,
    Fonts,
    ProgramFiles,
    CommonFiles,
    Profile,
    Documents,
    Desktop,
    StartMenu,
    Programs,
    Startup,
    SendTo,
    Favorites,
    AppData,
    LocalAppData,
};

std::string GetSpecialFolder(SpecialFolder folder);

}  // namespace lumo::platform
