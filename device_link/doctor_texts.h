#pragma once

#include <functional>
#include <string>

#include "device_link/connection_doctor.h"
#include "platform/system_language.h"

namespace lumo {

// The two commands that install the udev rule of a per-user install, as the README gives them.
inline constexpr const char* kUdevRuleCommands =
    "sudo cp ~/.local/share/lumo/udev/51-lumo-headset.rules /etc/udev/rules.d/\n"
    "sudo udevadm control --reload && sudo udevadm trigger";

// Translates one source text of the status line (marked LUMO_TRANSLATE_NOOP("StatusLine", …);
// UTF-8 in and out). The window passes Qt's translation; without one the sources, in
// Simplified Chinese, stand.
using StatusTranslator = std::function<std::string(const char* source)>;

// What the status line says of a diagnosis, with what to do about it (UTF-8), through
// `translate`.
// `ruleCommands` follow the no-permission text on lines of their own (none when empty); a
// dangling adb link is followed by the command that mends it.
std::string DiagnosisText(const Diagnosis& diagnosis, const StatusTranslator& translate = {},
                          const std::string& ruleCommands = kUdevRuleCommands);

// The rule file shipped with the program in `appDirectory` (installed beside it under
// share/lumo/udev), or "" when there is none.
std::string ShippedUdevRulePath(const std::string& appDirectory);

// The diagnosis for a terminal, in English: one line (so each headset keeps one line), lower
// case, without a final period, with the commands to run on the same line. `ruleFile`: the
// rule shipped with the program ("" when none is found); the command line does not wait, so no
// state is said to be waited for.
std::string CommandLineDiagnosisText(const Diagnosis& diagnosis, const std::string& ruleFile);

// The commands that install the rule `ruleFile` by hand, and the one that points the program
// folder's adb `link` at the system's adb (each path one shell word, whatever it holds).
std::string UdevRuleCommands(const std::string& ruleFile);
std::string AdbRelinkCommand(const std::string& link);

// The no-permission line when the window offers its button that installs the rule.
std::string RuleButtonText(const StatusTranslator& translate = {});

// The status line from an arrival until the headset is prepared and checked, while a check
// runs, and the captions of its two buttons.
std::string PreparingText(const StatusTranslator& translate = {});
std::string CheckingText(const StatusTranslator& translate = {});
std::string CheckAgainCaption(const StatusTranslator& translate = {});
std::string InstallRuleCaption(const StatusTranslator& translate = {});
// After the rule was installed through pkexec, or when that failed.
std::string RuleInstalledText(const StatusTranslator& translate = {});
std::string RuleNotInstalledText(const StatusTranslator& translate = {});
// While the headset's adb is reachable over TCP: who else can reach it.
std::string WirelessWarningText(const StatusTranslator& translate = {});
// The captions of the buttons that switch the headset to Wi-Fi and back to USB, and the line
// while either switch runs.
std::string WirelessOnCaption(const StatusTranslator& translate = {});
std::string WirelessOffCaption(const StatusTranslator& translate = {});
std::string SwitchingToWifiText(const StatusTranslator& translate = {});
std::string SwitchingToUsbText(const StatusTranslator& translate = {});
// After an update started from the client, once the headset is back: it runs `after` now.
std::string UpdateResultText(const std::string& before, const std::string& after,
                             const StatusTranslator& translate = {});

}  // namespace lumo
