/*
 * Builds an adb install command as text and judges adb's answer, running nothing itself.
 */
#include "device_link/package_install.h"

#include "platform/command_line.h"

namespace lumo {

std::string InstallCommand(const std::string& packagePath, const std::string& device) {
    std::string command = "adb";
    // adb takes -s only before the subcommand, so it goes first.
    if (!device.empty()) command += " -s " + platform::QuoteCommandLineArgument(device);
    return command + " install " + platform::QuoteCommandLineArgument(packagePath);
}

bool InstallSucceeded(std::string_view adbOutput) {
    return adbOutput.find("Success") != std::string_view::npos;
}

}  // namespace lumo
