/*
 * Turns a headset diagnosis, a switch or an update result into the sentences a user reads. Window
 * texts begin as Chinese sources, pass through the caller's translator and only then receive their
 * port, address, process or version, so the translator gets fixed texts. Terminal texts take a
 * separate path, plain English without a translator. Both paths share the quoting of paths and the
 * command that renews the adb link; a lookup finds the udev rule file that install commands can
 * name. Nothing is kept between calls.
 */
#include "device_link/doctor_texts.h"

#include <filesystem>

#include "platform/translatable.h"

namespace lumo {
namespace {

// A source text of the status line in the language the window speaks.
std::string Tr(const StatusTranslator& translate, const char* source) {
    // Calling an empty std::function would throw std::bad_function_call, so without a translator
    // the source itself is returned.
    return translate ? translate(source) : std::string(source);
}

// Picks the untranslated sentence for a state. The digits 12580 mark where WithPort puts the real
// port, and %1 where WithAddress puts the host. A reworded text or a translation has to keep these
// marks exactly, since both helpers search for them literally.
const char* SourceFor(HeadsetHealth health) {
    static constexpr const char* kNoHeadset =
        LUMO_TRANSLATE_NOOP("StatusLine", "未检测到头盔：请用USB线连接头盔。");
    static constexpr const char* kAdbMissing = LUMO_TRANSLATE_NOOP(
        "StatusLine", "adb不存在或无法运行：请安装adb（Debian：apt install adb）。");
    // Followed by the commands that install the rule, or by the end of the sentence.
    static constexpr const char* kNoPermission =
        LUMO_TRANSLATE_NOOP("StatusLine", "当前用户无权打开头盔：请安装udev规则");
    static constexpr const char* kUnauthorized =
        LUMO_TRANSLATE_NOOP("StatusLine", "请戴上头盔并允许USB调试。");
    static constexpr const char* kNotListed =
        LUMO_TRANSLATE_NOOP("StatusLine", "adb没有列出头盔：请在头盔的开发者选项中打开USB调试。");
    static constexpr const char* kOffline =
        LUMO_TRANSLATE_NOOP("StatusLine", "头盔的adb连接尚未就绪（离线），正在等待……");
    static constexpr const char* kServerClash = LUMO_TRANSLATE_NOOP(
        "StatusLine", "另一个程序运行着其他版本的adb服务：请关闭该程序，或运行 adb kill-server。");
    static constexpr const char* kSeveralDevices = LUMO_TRANSLATE_NOOP(
        "StatusLine",
        "连接了多个头盔：本窗口一次只能使用一个头盔，请拔下其他头盔后点击“重新检测”（多个头盔请使用"
        " lumoctl）。");
    static constexpr const char* kPortTaken =
        LUMO_TRANSLATE_NOOP("StatusLine", "端口12580已被其他程序占用：请关闭该程序。");
    static constexpr const char* kForwardFailed =
        LUMO_TRANSLATE_NOOP("StatusLine", "adb无法把端口12580转发到头盔：请重新插拔头盔。");
    static constexpr const char* kServiceSilent =
        LUMO_TRANSLATE_NOOP("StatusLine", "头盔的控制服务没有应答：请重启头盔。");
    static constexpr const char* kWifiUnreachable = LUMO_TRANSLATE_NOOP(
        "StatusLine", "无法通过Wi-Fi连接头盔（%1）：头盔可能在休眠或不在同一网络，正在重试……");
    static constexpr const char* kWifiOffline = LUMO_TRANSLATE_NOOP(
        "StatusLine", "头盔的Wi-Fi adb连接离线（%1）：请戴上头盔唤醒它，正在重试……");
    static constexpr const char* kReady =
        LUMO_TRANSLATE_NOOP("StatusLine", "头盔已连接，可以使用。");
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
        case HeadsetHealth::WifiUnreachable:
            return kWifiUnreachable;
        case HeadsetHealth::WifiOffline:
            return kWifiOffline;
        case HeadsetHealth::Ready:
            return kReady;
    }
    // Reached only by a value that matches no case. The switch has no default, so a compiler can
    // warn about an unhandled state.
    return kNoHeadset;
}

// The texts name the port the client uses (12580 unless a test says otherwise).
std::string WithPort(std::string text, uint16_t port) {
    // Only the first match is replaced, over the five characters of 12580: with port 13000 the
    // sentence names 13000. A text without it stays unchanged.
    const size_t at = text.find("12580");
    if (at != std::string::npos) text.replace(at, 5, std::to_string(port));
    return text;
}

// The headset's Wi-Fi address (without adb's port) where the text has its place holder.
std::string WithAddress(std::string text, const std::string& address) {
    const size_t at = text.find("%1");
    // The last colon splits off the port: host:5555 becomes host. Without a colon rfind returns
    // npos and substr keeps the whole string.
    if (at != std::string::npos) text.replace(at, 2, address.substr(0, address.rfind(':')));
    return text;
}

}  // namespace

// Deals first with a taken port whose owner is known and a headset ready over Wi-Fi; the other
// cases start from SourceFor. Two states then get commands appended, so the result can have
// several lines.
std::string DiagnosisText(const Diagnosis& diagnosis, const StatusTranslator& translate,
                          const std::string& ruleCommands) {
    if (diagnosis.health == HeadsetHealth::PortTaken && diagnosis.portOwner) {
        static constexpr const char* kNamed =
            LUMO_TRANSLATE_NOOP("StatusLine", "端口12580已被 %s（pid %d）占用：请关闭该程序。");
        // The program's name goes in last, so nothing in it is taken for a place holder.
        std::string text = WithPort(Tr(translate, kNamed), diagnosis.port);
        // A translation that leaves out a place holder leaves out what goes there.
        if (const size_t at = text.find("%d"); at != std::string::npos)
            text.replace(at, 2, std::to_string(diagnosis.portOwner->pid));
        // A program named tool12580%d comes through unchanged, since the searches for the port and
        // the pid are already over.
        if (const size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, diagnosis.portOwner->program);
        return text;
    }
    // The address is what tells a Wi-Fi connection apart; with none, the plain connected text of
    // SourceFor is used.
    if (diagnosis.health == HeadsetHealth::Ready && !diagnosis.address.empty()) {
        return WithAddress(
            Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "已通过Wi-Fi连接（%1）。")),
            diagnosis.address);
    }
    // The port goes in before the address, so a host that happens to contain 12580 is not
    // rewritten. Both helpers can run for every remaining state because a text without their mark
    // passes through.
    std::string text = WithPort(Tr(translate, SourceFor(diagnosis.health)), diagnosis.port);
    text = WithAddress(std::move(text), diagnosis.address);
    // The source of this state ends without punctuation, so one ending is added here: a full stop
    // when there are no commands, otherwise a colon, a line break and the commands.
    if (diagnosis.health == HeadsetHealth::NoPermission) {
        static constexpr const char* kColon = LUMO_TRANSLATE_NOOP("StatusLine", "：");
        static constexpr const char* kStop = LUMO_TRANSLATE_NOOP("StatusLine", "。");
        text += ruleCommands.empty() ? Tr(translate, kStop)
                                     : Tr(translate, kColon) + ("\n" + ruleCommands);
    }
    // The link command follows the advice to install adb because it looks adb up when it runs, so
    // adb must be there first.
    if (diagnosis.health == HeadsetHealth::AdbMissing && !diagnosis.adbLink.empty()) {
        static constexpr const char* kRelink = LUMO_TRANSLATE_NOOP("StatusLine", "然后运行：");
        text +=
            std::string("\n") + Tr(translate, kRelink) + "\n" + AdbRelinkCommand(diagnosis.adbLink);
    }
    return text;
}

namespace {

// `text` as one word of a POSIX shell's command line.
std::string ShellWord(const std::string& text) {
    // Inside single quotes the shell expands nothing, so spaces and $ stay literal. So does a
    // leading ~, which means a path must arrive already expanded. Empty text still gives one word,
    // ''.
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

// The substitution is left to the user's shell, which finds adb when the command runs, not when
// this text is made. The -f lets ln replace a dangling link that is already there.
std::string AdbRelinkCommand(const std::string& link) {
    return "ln -sf \"$(command -v adb)\" " + ShellWord(link);
}

// Commands are joined on one line with && where the window's text breaks lines. The Wi-Fi states
// print the address with its port, which DiagnosisText cuts off.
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
        case HeadsetHealth::WifiUnreachable:
            return "the headset does not answer at " + diagnosis.address +
                   ": it may be asleep or on another network; connect it by USB to learn its "
                   "new address";
        case HeadsetHealth::WifiOffline:
            return "adb lists the headset at " + diagnosis.address +
                   " as offline: wake the headset up, or run the command again in a moment";
        case HeadsetHealth::Ready:
            return diagnosis.address.empty()
                       ? "the headset is connected and ready"
                       : "the headset is connected over Wi-Fi at " + diagnosis.address;
    }
    return "?";
}

std::string ShippedUdevRulePath(const std::string& appDirectory) {
    // The program folder is <prefix>/lib/lumo/ (installed) or <build>/bin/ (a build): the rule
    // lies in <prefix>/share/lumo/udev/ and <build>/share/lumo/udev/, but an install into /usr
    // (the Debian package) puts it where udev reads it, <prefix>/lib/udev/rules.d/.
    const std::filesystem::path app(appDirectory);
    // The trailing slash uses up one parent_path: /usr/lib/lumo/ gives /usr/lib/lumo, then
    // /usr/lib, then /usr. The folder therefore has to be passed with its slash, or the result
    // lies one level too high.
    const std::filesystem::path installed = app.parent_path().parent_path().parent_path();
    const std::filesystem::path built = app.parent_path().parent_path();
    std::error_code error;
    for (const std::filesystem::path& folder :
         {installed / "share/lumo/udev", built / "share/lumo/udev",
          installed / "lib/udev/rules.d"}) {
        const std::filesystem::path rule = folder / "51-lumo-headset.rules";
        // With an error code these calls report failure instead of throwing, so a folder that
        // cannot be read counts as one without the rule and the search goes on.
        if (std::filesystem::is_regular_file(rule, error))
            return std::filesystem::weakly_canonical(rule, error).string();
    }
    return {};
}

// The copy comes first because the reload has to find the rule in place; the trigger then applies
// it to devices that are already plugged in.
std::string UdevRuleCommands(const std::string& ruleFile) {
    return "sudo cp " + ShellWord(ruleFile) +
           " /etc/udev/rules.d/\nsudo udevadm control --reload && sudo udevadm trigger";
}

// The quoted name is the caption from InstallRuleCaption, so the two have to change together for
// the user to find the button.
std::string RuleButtonText(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP(
                             "StatusLine", "当前用户无权打开头盔：请点击“安装规则”安装udev规则。"));
}

std::string PreparingText(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "检测到头盔，正在准备……"));
}

std::string CheckingText(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "正在检测头盔……"));
}

std::string CheckAgainCaption(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "重新检测"));
}

std::string InstallRuleCaption(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "安装规则"));
}

std::string RuleInstalledText(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "udev规则已安装：请重新插拔头盔。"));
}

std::string RuleNotInstalledText(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "udev规则没有安装。"));
}

std::string WirelessWarningText(const StatusTranslator& translate) {
    return Tr(translate,
              LUMO_TRANSLATE_NOOP(
                  "StatusLine",
                  "注意：未配对的adb over TCP在头盔开着时允许同一网络中的任何人访问头盔。"));
}

std::string WirelessOnCaption(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "改用Wi-Fi"));
}

std::string WirelessOffCaption(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "改回USB"));
}

std::string SwitchingToWifiText(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "正在把头盔切换到Wi-Fi……"));
}

std::string SwitchingToUsbText(const StatusTranslator& translate) {
    return Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "正在把头盔切换回USB……"));
}

// Compares the strings for inequality only, without ordering versions: going from 2.0 to 1.9 also
// counts as updated.
std::string UpdateResultText(const std::string& before, const std::string& after,
                             const StatusTranslator& translate) {
    const bool updated = before != after;
    std::string text =
        updated
            ? Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "头盔已从 %1 升级到 %2。"))
            : Tr(translate, LUMO_TRANSLATE_NOOP("StatusLine", "头盔仍在运行 %1：升级没有生效。"));
    // The versions go in last, so nothing in them is taken for a place holder.
    const size_t second = text.find("%2");
    // The sentence for an unchanged version has no %2, so nothing happens there. Filling %2 first
    // keeps a %2 inside `before` from being replaced.
    if (second != std::string::npos) text.replace(second, 2, after);
    if (const size_t first = text.find("%1"); first != std::string::npos)
        text.replace(first, 2, before);
    return text;
}

}  // namespace lumo
