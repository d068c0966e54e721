/*
 * Turns a folder kind into a path using HOME, the XDG variables and the user's user-dirs.dirs
 * file. GetSpecialFolder picks the source, and the helpers pass an empty string upward when HOME
 * is missing, so a caller gets either a full path or nothing. Every call reads the environment
 * afresh, and no folder is created or checked for existence.
 */
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/special_folders.h"

namespace lumo::platform {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Stops at one character so the root stays "/"; "/home/a//" becomes "/home/a".
std::string StripSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string Home() {
    return StripSlash(Env("HOME"));
}

std::string XdgDir(const char* variable, const char* fallbackBelowHome) {
    const std::string value = Env(variable);
    // A relative value counts as unset, since it would depend on the current folder.
    if (!value.empty() && value.front() == '/') return StripSlash(value);
    const std::string home = Home();
    return home.empty() ? std::string() : home + "/" + fallbackBelowHome;
}

std::string ConfigHome() {
    return XdgDir("XDG_CONFIG_HOME", ".config");
}
std::string DataHome() {
    return XdgDir("XDG_DATA_HOME", ".local/share");
}

// A user folder from ~/.config/user-dirs.dirs ("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"").
std::string UserDir(std::string_view key, const char* fallbackBelowHome) {
    const std::string home = Home();
    if (home.empty()) return {};
    std::ifstream in(ConfigHome() + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        // Matching at position 0 with the "=" included skips commented-out lines and longer keys
        // that begin alike.
        if (line.rfind(std::string(key) + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // 5 is the length of "$HOME": with home "/home/a", "$HOME/Docs" becomes "/home/a/Docs".
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        // The first entry giving an absolute path wins; an unusable one lets the search go on to
        // the fallback.
        if (!value.empty() && value.front() == '/') return StripSlash(value);
    }
    return home + "/" + fallbackBelowHome;
}

// Keeps an unknown base empty, where plain joining would give a path under the root such as
// "/fonts".
std::string Below(const std::string& base, const char* sub) {
    return base.empty() ? std::string() : base + "/" + sub;
}

}  // namespace

std::string GetSpecialFolder(SpecialFolder folder) {
    switch (folder) {
        case SpecialFolder::Profile:
            return Home();
        case SpecialFolder::Documents:
            return UserDir("XDG_DOCUMENTS_DIR", "Documents");
        case SpecialFolder::Desktop:
            return UserDir("XDG_DESKTOP_DIR", "Desktop");
        case SpecialFolder::AppData:
            return ConfigHome();
        case SpecialFolder::LocalAppData:
            return DataHome();
        case SpecialFolder::Fonts:
            return Below(DataHome(), "fonts");
        case SpecialFolder::StartMenu:
        case SpecialFolder::Programs:
            return Below(DataHome(), "applications");
        case SpecialFolder::Startup:
            return Below(ConfigHome(), "autostart");
        case SpecialFolder::ProgramFiles:
            return "/opt";
        // These have no counterpart here, so they report empty.
        case SpecialFolder::Windows:
        case SpecialFolder::System:
        case SpecialFolder::CommonFiles:
        case SpecialFolder::SendTo:
        case SpecialFolder::Favorites:
            return {};
    }
    return {};
}

}  // namespace lumo::platform
