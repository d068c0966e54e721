#pragma once

#include <string>
#include <vector>

namespace lumo {

// Where udev reads rules from, the administrator's folder first.
std::vector<std::string> UdevRuleFolders();

// True if one of `folders` holds Lumo's rule.
bool UdevRuleInstalled(const std::vector<std::string>& folders);

// The pkexec program in PATH, or "" when there is none.
std::string FindPkexec();

// Installs the shipped rule into /etc/udev/rules.d through `pkexec` (the user is asked for
// an administrator's password by policykit) and makes udev apply it to the devices present.
// The rule's text is handed over as an argument, never read as a command. Blocks until pkexec
// ends; true if it succeeded.
bool InstallUdevRule(const std::string& pkexec);

}  // namespace lumo
