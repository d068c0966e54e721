#include "client/udev_rule_installer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/udev_rule.h"
#include "platform/process.h"

namespace lumo {
namespace {

// Run by pkexec as root: $1 is the rule file. Installed under its fixed name, then applied.
constexpr const char* kInstallScript =
    "install -m 0644 -- \"$1\" /etc/udev/rules.d/51-lumo-headset.rules && "
    "udevadm control --reload && udevadm trigger --subsystem-match=usb";

}  // namespace

std::vector<std::string> UdevRuleFolders() {
    return {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
}

bool UdevRuleInstalled(const std::vector<std::string>& folders) {
    std::error_code error;
    for (const std::string& folder : folders) {
        if (std::filesystem::exists(std::filesystem::path(folder) / kUdevRuleName, error)) return true;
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
    namespace fs = std::filesystem;
    std::error_code error;
    std::string folderTemplate = (fs::temp_directory_path(error) / "lumo-udev-XXXXXX").string();
    if (::mkdtemp(folderTemplate.data()) == nullptr) return false;
    const fs::path folder = folderTemplate;
    const fs::path rule = folder / kUdevRuleName;
    bool written = false;
    {
        std::ofstream out(rule, std::ios::binary);
        out << kShippedUdevRule;
        written = static_cast<bool>(out);
    }
    bool installed = false;
    if (written) {
        platform::SpawnRequest request;
        request.program = pkexec;
        request.argv = {"pkexec", "/bin/sh", "-c", kInstallScript, "lumo-udev-rule", rule.string()};
        request.input = platform::ChildInput::Null;
        request.output = platform::ChildOutput::Null;
        if (auto child = platform::ChildProcess::Start(request)) installed = child->Wait() == 0;
    }
    fs::remove_all(folder, error);
    return installed;
}

}  // namespace lumo
