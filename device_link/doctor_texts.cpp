#include "device_link/doctor_texts.h"

#include <array>
#include <filesystem>

namespace lumo {
namespace {

using Texts = std::array<const char*, platform::kTextLanguageCount>;

const char* Pick(const Texts& texts, platform::TextLanguage language) {
    return texts[platform::ColumnOf(language)];
}

const Texts& TextsFor(HeadsetHealth health) {
    static const Texts kNoHeadset{"未检测到头盔：请用USB线连接头盔。",
                                  "未偵測到頭盔：請用USB線連接頭盔。",
                                  "No headset found: connect the headset with a USB cable."};
    static const Texts kAdbMissing{
        "adb不存在或无法运行：请安装adb（Debian：apt install adb）。",
        "adb不存在或無法執行：請安裝adb（Debian：apt install adb）。",
        "adb is missing or cannot run: install adb (Debian: apt install adb)."};
    // Followed by the commands that install the rule, or by the end of the sentence.
    static const Texts kNoPermission{"当前用户无权打开头盔：请安装udev规则",
                                     "目前使用者無權開啟頭盔：請安裝udev規則",
                                     "This user may not open the headset: install the udev rule"};
    static const Texts kUnauthorized{"请戴上头盔并允许USB调试。", "請戴上頭盔並允許USB偵錯。",
                                     "Put on the headset and allow USB debugging."};
    static const Texts kNotListed{
        "adb没有列出头盔：请在头盔的开发者选项中打开USB调试。",
        "adb沒有列出頭盔：請在頭盔的開發人員選項中開啟USB偵錯。",
        "adb does not list the headset: turn on USB debugging in the headset's developer options."};
    static const Texts kOffline{"头盔的adb连接尚未就绪（离线），正在等待……",
                                "頭盔的adb連線尚未就緒（離線），正在等待……",
                                "The headset's adb connection is offline; waiting for it..."};
    static const Texts kServerClash{
        "另一个程序运行着其他版本的adb服务：请关闭该程序，或运行 adb kill-server。",
        "另一個程式正在執行其他版本的adb服務：請關閉該程式，或執行 adb kill-server。",
        "Another program runs an adb server of another version: close it, or run "
        "adb kill-server."};
    static const Texts kSeveralDevices{
        "连接了多个头盔：本窗口一次只能使用一个头盔，请拔下其他头盔后点击“重新检测”（多个头盔请使用"
        " lumoctl）。",
        "連接了多個頭盔：本視窗一次只能使用一個頭盔，請拔下其他頭盔後按「重新檢測」（多個頭盔請使用"
        " lumoctl）。",
        "Several headsets are attached: this window works with one headset at a time; unplug the "
        "others and "
        "press Check again (lumoctl works with several)."};
    static const Texts kPortTaken{"端口12580已被其他程序占用：请关闭该程序。",
                                  "連接埠12580已被其他程式佔用：請關閉該程式。",
                                  "Port 12580 is used by another program: close it."};
    static const Texts kForwardFailed{
        "adb无法把端口12580转发到头盔：请重新插拔头盔。",
        "adb無法把連接埠12580轉送到頭盔：請重新插拔頭盔。",
        "adb could not forward port 12580 to the headset: plug the headset out and in again."};
    static const Texts kServiceSilent{
        "头盔的控制服务没有应答：请重启头盔。", "頭盔的控制服務沒有回應：請重新啟動頭盔。",
        "The headset's control service does not answer: restart the headset."};
    static const Texts kReady{"头盔已连接，可以使用。", "頭盔已連線，可以使用。",
                              "The headset is connected and ready."};
    switch (health) {
        case HeadsetHealth::NoHeadset:
            return kNoHeadset;
        case HeadsetHealth::AdbMissing:
            return kAdbMissing;
        case HeadsetHealth::NoPermission:
            return kNoPermission;
        case HeadsetHealth::Unauthorized:
            return kUnauthorized;
        case HeadsetHealth::NotListed:
            return kNotListed;
        case HeadsetHealth::Offline:
            return kOffline;
        case HeadsetHealth::ServerClash:
            return kServerClash;
        case HeadsetHealth::SeveralDevices:
            return kSeveralDevices;
        case HeadsetHealth::PortTaken:
            return kPortTaken;
        case HeadsetHealth::ForwardFailed:
            return kForwardFailed;
        case HeadsetHealth::ServiceSilent:
            return kServiceSilent;
        case HeadsetHealth::Ready:
            return kReady;
    }
    return kNoHeadset;
}

// The texts name the port the client uses (12580 unless a test says otherwise).
std::string WithPort(std::string text, uint16_t port) {
    const size_t at = text.find("12580");
    if (at != std::string::npos) text.replace(at, 5, std::to_string(port));
    return text;
}

}  // namespace

std::string DiagnosisText(const Diagnosis& diagnosis, platform::TextLanguage language,
                          const std::string& ruleCommands) {
    if (diagnosis.health == HeadsetHealth::PortTaken && diagnosis.portOwner) {
        static const Texts kNamed{"端口12580已被 %s（pid %d）占用：请关闭该程序。",
                                  "連接埠12580已被 %s（pid %d）佔用：請關閉該程式。",
                                  "Port 12580 is used by %s (pid %d): close it."};
        // The program's name goes in last, so nothing in it is taken for a place holder.
        std::string text = WithPort(Pick(kNamed, language), diagnosis.port);
        text.replace(text.find("%d"), 2, std::to_string(diagnosis.portOwner->pid));
        text.replace(text.find("%s"), 2, diagnosis.portOwner->program);
        return text;
    }
    std::string text = WithPort(Pick(TextsFor(diagnosis.health), language), diagnosis.port);
    if (diagnosis.health == HeadsetHealth::NoPermission) {
        static const Texts kColon{"：", "：", ":"};
        static const Texts kStop{"。", "。", "."};
        text += ruleCommands.empty() ? Pick(kStop, language)
                                     : Pick(kColon, language) + ("\n" + ruleCommands);
    }
    if (diagnosis.health == HeadsetHealth::AdbMissing && !diagnosis.adbLink.empty()) {
        static const Texts kRelink{"然后运行：", "然後執行：", "then run:"};
        text += std::string("\n") + Pick(kRelink, language) + "\n" +
                AdbRelinkCommand(diagnosis.adbLink);
    }
    return text;
}

namespace {

// `text` as one word of a POSIX shell's command line.
std::string ShellWord(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

std::string AdbRelinkCommand(const std::string& link) {
    return "ln -sf \"$(command -v adb)\" " + ShellWord(link);
}

std::string CommandLineDiagnosisText(const Diagnosis& diagnosis, const std::string& ruleFile) {
    switch (diagnosis.health) {
        case HeadsetHealth::NoHeadset:
            return "no headset found: connect the headset with a USB cable";
        case HeadsetHealth::AdbMissing: {
            std::string text = "adb is missing or cannot run: install it (sudo apt install adb)";
            if (!diagnosis.adbLink.empty())
                text += ", then run: " + AdbRelinkCommand(diagnosis.adbLink);
            return text;
        }
        case HeadsetHealth::NoPermission:
            if (ruleFile.empty()) {
                return "this user may not open the headset: install Lumo's udev rule "
                       "(51-lumo-headset.rules) into /etc/udev/rules.d/";
            }
            return "this user may not open the headset: install the udev rule: sudo cp " +
                   ShellWord(ruleFile) +
                   " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger";
        case HeadsetHealth::Unauthorized:
            return "put on the headset and allow USB debugging, then run the command again";
        case HeadsetHealth::NotListed:
            return "adb does not list the headset: turn on USB debugging in the headset's "
                   "developer options";
        case HeadsetHealth::Offline:
            return "the headset's adb connection is offline: plug the headset out and in again, "
                   "or run the command again in a moment";
        case HeadsetHealth::ServerClash:
            return "another program runs an adb server of another version: close it, or run "
                   "adb kill-server";
        case HeadsetHealth::SeveralDevices:
            return "several headsets are attached: choose one with --device, or use --all";
        case HeadsetHealth::PortTaken:
            return "port " + std::to_string(diagnosis.port) + " is used by another program";
        case HeadsetHealth::ForwardFailed:
            return "adb could not forward a port to the headset: plug the headset out and in "
                   "again";
        case HeadsetHealth::ServiceSilent:
            return "the headset's control service does not answer: restart the headset";
        case HeadsetHealth::Ready:
            return "the headset is connected and ready";
    }
    return "?";
}

std::string ShippedUdevRulePath(const std::string& appDirectory) {
    // The program folder is <prefix>/lib/lumo/ (installed) or <build>/bin/ (a build): the rule
    // lies in <prefix>/share/lumo/udev/ and <build>/share/lumo/udev/.
    const std::filesystem::path app(appDirectory);
    std::error_code error;
    for (const std::filesystem::path& prefix :
         {app.parent_path().parent_path().parent_path(), app.parent_path().parent_path()}) {
        const std::filesystem::path rule = prefix / "share/lumo/udev/51-lumo-headset.rules";
        if (std::filesystem::is_regular_file(rule, error))
            return std::filesystem::weakly_canonical(rule, error).string();
    }
    return {};
}

std::string UdevRuleCommands(const std::string& ruleFile) {
    return "sudo cp " + ShellWord(ruleFile) +
           " /etc/udev/rules.d/\nsudo udevadm control --reload && sudo udevadm trigger";
}

std::string RuleButtonText(platform::TextLanguage language) {
    return Pick(
        Texts{"当前用户无权打开头盔：请点击“安装规则”安装udev规则。",
              "目前使用者無權開啟頭盔：請按「安裝規則」安裝udev規則。",
              "This user may not open the headset: press Install rule to install the udev rule."},
        language);
}

std::string PreparingText(platform::TextLanguage language) {
    return Pick(
        Texts{"检测到头盔，正在准备……", "偵測到頭盔，正在準備……", "Headset found: preparing it..."},
        language);
}

std::string CheckingText(platform::TextLanguage language) {
    return Pick(Texts{"正在检测头盔……", "正在檢測頭盔……", "Checking the headset..."}, language);
}

std::string CheckAgainCaption(platform::TextLanguage language) {
    return Pick(Texts{"重新检测", "重新檢測", "Check again"}, language);
}

std::string InstallRuleCaption(platform::TextLanguage language) {
    return Pick(Texts{"安装规则", "安裝規則", "Install rule"}, language);
}

std::string RuleInstalledText(platform::TextLanguage language) {
    return Pick(Texts{"udev规则已安装：请重新插拔头盔。", "udev規則已安裝：請重新插拔頭盔。",
                      "The udev rule is installed: plug the headset out and in again."},
                language);
}

std::string RuleNotInstalledText(platform::TextLanguage language) {
    return Pick(
        Texts{"udev规则没有安装。", "udev規則沒有安裝。", "The udev rule was not installed."},
        language);
}

std::string UpdateResultText(const std::string& before, const std::string& after,
                             platform::TextLanguage language) {
    const bool updated = before != after;
    std::string text =
        updated ? Pick(Texts{"头盔已从 %1 升级到 %2。", "頭盔已從 %1 升級到 %2。",
                             "The headset was updated from %1 to %2."},
                       language)
                : Pick(Texts{"头盔仍在运行 %1：升级没有生效。", "頭盔仍在執行 %1：升級沒有生效。",
                             "The headset still runs %1: the update did not take effect."},
                       language);
    // The versions go in last, so nothing in them is taken for a place holder.
    const size_t second = text.find("%2");
    if (second != std::string::npos) text.replace(second, 2, after);
    text.replace(text.find("%1"), 2, before);
    return text;
}

}  // namespace lumo
