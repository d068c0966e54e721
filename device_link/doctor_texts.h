#pragma once

#include <string>

#include "device_link/connection_doctor.h"

namespace lumo {

// The two commands that install the udev rule of a per-user install, as the README gives them.
inline constexpr const char* kUdevRuleCommands =
    "sudo cp ~/.local/share/lumo/udev/51-lumo-headset.rules /etc/udev/rules.d/\n"
    "sudo udevadm control --reload && sudo udevadm trigger";

// What the status line says of a diagnosis, with what to do about it (UTF-8). `language`:
// 0 Simplified Chinese, 1 Traditional Chinese, 2 English (platform::TextLanguageIndex).
std::string DiagnosisText(const Diagnosis& diagnosis, int language);

// The status line while a check runs, and the captions of its two buttons.
std::string CheckingText(int language);
std::string CheckAgainCaption(int language);
std::string InstallRuleCaption(int language);
// After the rule was installed through pkexec, or when that failed.
std::string RuleInstalledText(int language);
std::string RuleNotInstalledText(int language);
// After an update started from the client, once the headset is back: it runs `after` now.
std::string UpdateResultText(const std::string& before, const std::string& after, int language);

}  // namespace lumo
