#pragma once

#include <string>
#include <string_view>

namespace lumo {

// The adb command line that installs the package at `packagePath` (kept one argument whatever
// it holds, quotes included), on the headset `device` ("" for the only one attached).
std::string InstallCommand(const std::string& packagePath, const std::string& device = {});

// Whether adb's answer to an install says the package went in: adb writes "Success" then.
bool InstallSucceeded(std::string_view adbOutput);

}  // namespace lumo
