#include "client/udev_rule_installer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "client/udev_rule.h"
#include "platform/process.h"

namespace lumo {
namespace {

// Run by pkexec as root: $1 is the rule's text. It travels as an argument, which nobody can
// change once pkexec runs (a file of ours could be rewritten while pkexec asks for the
// password), and is never read as a command. Written beside its place and renamed, then applied.
constexpr const char* kInstallScript =
    "umask 022 && printf '%s' \"$1\" > /etc/udev/rules.d/.51-lumo-headset.rules.new && "
    "mv -f /etc/udev/rules.d/.51-lumo-headset.rules.new /etc/udev/rules.d/51-lumo-headset.rules && "
    "udevadm control --reload && udevadm trigger --subsystem-match=usb";

}  // namespace

std::vector<std::string> UdevRuleFolders() {
    return {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
}

bool UdevRuleInstalled(const std::vector<std::string>& folders) {
    std::error_code error;
    for (const std::string& folder : folders) {
        if (std::filesystem::exists(std::filesystem::path(folder) / kUdevRuleName, error))
            return true;
    }
    return false;
}

std::string FindPkexec() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        const std::string candidate = folder + "/pkexec";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

bool InstallUdevRule(const std::string& pkexec) {
    platform::SpawnRequest request;
    request.program = pkexec;
    request.argv = {"pkexec", "/bin/sh", "-c", kInstallScript, "lumo-udev-rule", kShippedUdevRule};
    request.input = platform::ChildInput::Null;
    request.output = platform::ChildOutput::Null;
    auto child = platform::ChildProcess::Start(request);
    return child != nullptr && child->Wait() == 0;
}

}  // namespace lumo
