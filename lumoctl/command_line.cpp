/*
 * Turns the arguments of lumoctl into a checked Invocation, or into the text, error code and exit
 * status to end with. ParseCommandLine declares the options, notes from the raw arguments whether
 * JSON is wanted and hands over to ParseArguments, which returns at the first thing wrong and
 * itself reads a password, a pairing code or the consent to a flash. Two tables feed the help and
 * usage texts, but the parser's options are declared apart from them, so a new option goes in both
 * places. The secret prompts share saved terminal settings with RestoreTerminal, through a flag
 * that lets just one side give the echo back.
 */
#include "lumoctl/command_line.h"

#include <termios.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string_view>

#include "device_link/wireless.h"
#include "device_link/wireless_adb.h"
#include "platform/text_conversion.h"

namespace lumo::ctl {
namespace {

// One row per command: the only source of its usage line and help text.
struct CommandHelp {
    const char* name;
    // Empty for a command without arguments, never null: UsageLine reads its first character. For
    // wifi and wireless the first word is the action that FormUsageOf looks for.
    const char* arguments;
    const char* summary;
};

// The help lists the rows in this order. A command with several forms repeats its name, and
// FindCommand returns the first of them. A name added here also needs its own branch in
// ParseArguments, where the last else takes whatever is left for wifi.
constexpr CommandHelp kCommands[] = {
    {"devices", "",
     "List every headset adb sees: its USB path, its state and, when ready, its name and system "
     "version."},
    {"doctor", "", "Tell what stands between each headset and its use, and what to do about it."},
    {"info", "", "Show the device name, system version and SDK version."},
    {"volume", "[0-15]", "Show the volume, or set it (0 to 15)."},
    {"clock", "[--sync]",
     "Show the headset's clock in this PC's local time; --sync first sets it from this PC's "
     "clock."},
    {"wifi", "list|on|off", "List the networks the headset sees, or switch its Wi-Fi on or off."},
    {"wifi", "join SSID [--password-file FILE|--password-stdin]",
     "Join the network SSID; its password is the first line of FILE or of standard input (none: a "
     "saved or open network)."},
    {"wifi", "forget SSID", "Forget the saved network SSID."},
    {"install", "APK",
     "Install the Android package APK; it succeeds when adb's answer reads \"Success\"."},
    {"update", "--ota",
     "Update each headset over the air: fetch the update server's manifest, download and verify "
     "the package for its system version once, and run the package's script for each headset."},
    {"update", "--flash [--yes]",
     "Flash the system of the one headset in recovery mode, which erases all data on it: "
     "download, verify and unpack the image, and run the flashing tool (asks first at a "
     "terminal; elsewhere only with --yes)."},
    {"wireless", "on",
     "Switch the headset on USB (--device usb:1-2, or the only one) to adb over Wi-Fi: read its "
     "Wi-Fi address, switch its adb to TCP port 5555, connect adb to it, check that its service "
     "answers over Wi-Fi and remember it; --device ADDRESS:5555 then reaches it without the "
     "cable. Warning: adb over TCP without pairing lets anyone on the same network reach the "
     "headset while it is on."},
    {"wireless", "off",
     "Switch the headset on Wi-Fi (--device ADDRESS:5555 or its USB path, or the one remembered) "
     "back to adb over USB, disconnect adb from it and forget it."},
    {"wireless", "pair ADDRESS:PORT",
     "Pair this PC's adb with the headset's wireless debugging at the address and port it shows "
     "(adb 30 or later); the six-digit code is read from standard input, or asked for at a "
     "terminal, never taken as an argument."},
    {"wireless", "status",
     "Show every headset remembered as on Wi-Fi: its address and port, whether adb is connected "
     "to it now, and its USB path when it is also on USB."},
    {"help", "[COMMAND]", "Show the help of lumoctl, or of COMMAND."},
};

// One row per option; `command` names the one command it belongs to (null: every command).
struct OptionHelp {
    const char* names;  // as shown: "-q, --quiet"
    // Compared by its characters with CommandHelp::name, so the two spellings must agree or the
    // option vanishes from the command's help.
    const char* command;
    const char* description;
};

constexpr OptionHelp kOptions[] = {
    {"--device USB-PATH", nullptr,
     "The headset at this USB path, as adb lists it (usb:1-2), or on Wi-Fi at this address "
     "(192.168.1.23:5555); may be repeated."},
    {"--all", nullptr, "Every attached headset, on USB or on Wi-Fi, each once."},
    {"--json", nullptr,
     "Print one JSON object per line (see the JSON output in lumoctl(1)); errors too."},
    {"--jobs N", nullptr, "Work on at most N headsets at once (1 to 64, default 8)."},
    {"--timeout SECONDS", nullptr,
     "Wait at most SECONDS for any one answer of a headset (1 to 600, default 10)."},
    {"-q, --quiet", nullptr, "No notes or progress on standard error; results and errors only."},
    {"-v, --verbose", nullptr, "Notes on each step on standard error."},
    {"--sync", "clock", "Set the headset's clock from this PC's first."},
    {"--password-file FILE", "wifi", "wifi join: the password is the first line of FILE."},
    {"--password-stdin", "wifi", "wifi join: the password is the first line of standard input."},
    {"--ota", "update", "The over-the-air update, which keeps the headset's data."},
    {"--flash", "update", "The system flash, which erases all data on the headset."},
    {"--yes", "update", "--flash: yes, erase all data on the headset."},
    {"-h, --help", nullptr, "Show the help of lumoctl, or of the command given."},
    {"--version", nullptr, "Show the version of lumoctl."},
};

// Laid out by hand and appended as it stands, because Wrapped breaks only at blanks and would run
// these lines together. It does not follow the kExit constants by itself, so a changed status must
// be changed here too.
constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  every addressed headset did it\n"
    "  1  at least one did not (the others were still done), adb could not run, no\n"
    "     headset is attached, or an update could not start (no configuration,\n"
    "     nothing newer...)\n"
    "  2  the command line is wrong; nothing ran\n"
    "  130, 143, 129  interrupted by Ctrl-C, SIGTERM or SIGHUP (128 + the signal)\n";

// Case counts in the comparison. The pointer leads into the constant table, so it stays valid for
// the whole run; null means that no row has this name.
const CommandHelp* FindCommand(const QString& name) {
    for (const CommandHelp& command : kCommands) {
        if (name == QLatin1String(command.name)) return &command;
    }
    return nullptr;
}

// The row for forgetting a network gives "lumoctl [options] wifi forget SSID"; a row with empty
// arguments ends at its name, without a trailing blank.
QString UsageLine(const CommandHelp& command) {
    QString line = QStringLiteral("lumoctl [options] ") + QLatin1String(command.name);
    if (command.arguments[0] != '\0') line += QLatin1Char(' ') + QLatin1String(command.arguments);
    return line;
}

// A message in lumoctl's style: a lower-case start and no final period (Qt's own parser
// errors come as sentences).
QString MessageStyle(QString text) {
    text = text.trimmed();
    while (text.endsWith(QLatin1Char('.'))) text.chop(1);
    // A second capital marks an abbreviation, which keeps its case: "Unknown option" becomes
    // "unknown option", while a text starting with "USB" stays. Applying the function twice
    // changes nothing more, which matters because Usage also gets texts that have been through it.
    if (!text.isEmpty() && text.front().isUpper() && (text.size() == 1 || !text[1].isUpper())) {
        text.front() = text.front().toLower();
    }
    return text;
}

// The way out for every wrong command line. The invocation stays empty, which tells the caller
// that there is nothing to run; `message` goes without the program's name for JSON, `text` with
// it. Unlike the help and version texts, this text has no line end.
Parsed Usage(const QString& text) {
    Parsed parsed;
    parsed.message = MessageStyle(text).toStdString();
    parsed.text = "lumoctl: " + parsed.message;
    parsed.errorCode = "usage";
    parsed.exitCode = kExitUsage;
    return parsed;
}

// `text` broken into lines of at most 79 columns at blanks, each after `indent` blanks.
std::string Wrapped(const std::string& text, size_t indent) {
    constexpr size_t kWidth = 79;
    std::string lines;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // The added 1 is the blank before the word. With an indent of 24 and 50 characters in the
        // line, a word of 4 still fits (24 + 50 + 1 + 4 = 79) and one of 5 starts a new line. A
        // word too long for any line is never cut: it stands alone and sticks out.
        if (!line.empty() && indent + line.size() + 1 + word.size() > kWidth) {
            lines += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    if (!line.empty()) lines += std::string(indent, ' ') + line + "\n";
    return lines;
}

// The options of `command` (null: those of every command) as help lines.
std::string OptionLines(const char* command) {
    std::string lines;
    for (const OptionHelp& option : kOptions) {
        // With a command given, only its own options match; the shared ones are left to the
        // program's help. The string_view makes this a comparison of characters, not of pointers.
        const bool mine = command == nullptr ? option.command == nullptr
                                             : option.command != nullptr &&
                                                   std::string_view(option.command) == command;
        if (!mine) continue;
        std::string names = option.names;
        // At least two blanks part the names from the description, which starts at column 24 for
        // short names: "--all" is padded from 5 to 22 characters, after two blanks of margin.
        // Names longer than 20 push their own description further right.
        names.resize(std::max<size_t>(names.size() + 2, 22), ' ');
        // The description goes on beside the names, its further lines below it.
        const std::string description = Wrapped(option.description, 2 + names.size());
        // Wrapped has put 2 + names.size() blanks before the first line too; they are cut off here
        // and the margin and names, of the same width, take their place. A row's description must
        // not be empty: substr would then start past the end and throw.
        lines += "  " + names + description.substr(2 + names.size());
    }
    return lines;
}

// Shows the shared options only, and every row of the command table, so a command with several
// forms appears once per form.
std::string ProgramHelp() {
    std::string text = "Usage: lumoctl [options] <command> [arguments]\n" +
                       Wrapped(
                           "Reads and changes the settings of one headset or of every "
                           "attached headset, as the Lumo window does, and updates them.",
                           0) +
                       "\nOptions:\n" + OptionLines(nullptr) + "\nCommands:\n";
    for (const CommandHelp& each : kCommands) {
        text += "  " + UsageLine(each).toStdString() + "\n" + Wrapped(each.summary, 6);
    }
    text += "\nA command's own options are in its help: lumoctl help <command>.\n\n";
    return text + kExitStatusHelp;
}

// `command` serves for its name alone; whichever row of a command is passed, the text covers all
// its forms.
std::string CommandHelpText(const CommandHelp& command) {
    std::string text;
    // A command with several forms (wifi, update) has one row per form.
    for (const CommandHelp& form : kCommands) {
        if (std::string_view(form.name) != command.name) continue;
        text += "Usage: " + UsageLine(form).toStdString() + "\n" + Wrapped(form.summary, 2);
    }
    const std::string own = OptionLines(command.name);
    if (!own.empty()) text += "\nOptions of " + std::string(command.name) + ":\n" + own;
    // This list of shared options is written out by hand and must be kept in step with the rows of
    // kOptions that have no command.
    text += "\n" +
            Wrapped(
                "Every command also takes --device, --all, --json, --jobs, --timeout, -q "
                "and -v (lumoctl --help).",
                0) +
            "\n";
    return text + kExitStatusHelp;
}

// An empty name asks for the help of the whole program. Help that is found leaves the exit status
// at kExitOk and the invocation empty, so it is printed and nothing runs; an unknown name ends as
// a usage error.
Parsed HelpOf(const QString& name) {
    Parsed parsed;
    if (name.isEmpty()) {
        parsed.text = ProgramHelp();
        return parsed;
    }
    const CommandHelp* command = FindCommand(name);
    if (command == nullptr) return Usage(QStringLiteral("unknown command '%1'").arg(name));
    parsed.text = CommandHelpText(*command);
    return parsed;
}

// Accepts plain digits only: no sign, blank or digit of another script. Nothing is returned for
// malformed text and for a number outside the two bounds alike, so the callers' messages name the
// range.
std::optional<int> WholeNumber(const QString& text, int lowest, int highest) {
    // Four digits cannot overflow toInt and are enough for the highest bound in use, 600. Leading
    // zeros count: "0008" is 8, "00008" is refused. A bound above 9999 would need a longer limit
    // here.
    if (text.isEmpty() || text.size() > 4) return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    const int value = text.toInt();
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

// Every form of the command `name` (wifi, wireless), one after another.
QString FormsUsage(const char* name) {
    QString usage;
    for (const CommandHelp& command : kCommands) {
        if (QLatin1String(command.name) != QLatin1String(name)) continue;
        usage += (usage.isEmpty() ? QString() : QStringLiteral(" | ")) + UsageLine(command);
    }
    return usage;
}

// The usage of the form of `name` whose action is `action` (wifi join, wireless pair); all
// forms for another.
QString FormUsageOf(const char* name, const QString& action) {
    for (const CommandHelp& command : kCommands) {
        const QString arguments = QString::fromLatin1(command.arguments);
        // The blank after the action keeps a mere beginning of a word from matching: "join" finds
        // "join SSID ...", "jo" finds nothing. The wifi row "list|on|off" matches none of its
        // three actions alone, so those get all the forms of wifi.
        if (QLatin1String(command.name) == QLatin1String(name) && !action.isEmpty() &&
            (arguments == action || arguments.startsWith(action + QLatin1Char(' ')))) {
            return UsageLine(command);
        }
    }
    return FormsUsage(name);
}

// The argument that follows the command `name` on the command line, if any (options and their
// values before the command passed over).
std::optional<QString> ArgumentAfterCommand(const QStringList& arguments, const QString& name) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // These options take the next argument as their value, so both are passed over; otherwise
        // the 4 in "--jobs 4 volume -3" would be taken for the command. Another option with a
        // value has to be added here as well. The form "--jobs=4" is one argument and is passed
        // over by the dash check below.
        if (argument == QLatin1String("--device") || argument == QLatin1String("--jobs") ||
            argument == QLatin1String("--timeout") ||
            argument == QLatin1String("--password-file")) {
            ++i;
            continue;
        }
        if (argument.startsWith(QLatin1Char('-'))) continue;
        // The first argument that is neither an option nor an option's value is the command. If it
        // is another one, the search ends, so a later argument that happens to read like `name` is
        // not mistaken for it.
        if (argument != name || i + 1 >= arguments.size()) return std::nullopt;
        return arguments[i + 1];
    }
    return std::nullopt;
}

// Needs a dash and at least one digit after it, with nothing else: "-3" is a number, while "-" and
// "-v" are not and go on to the option parser.
bool IsNegativeNumber(const QString& text) {
    if (text.size() < 2 || text.front() != QLatin1Char('-')) return false;
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (!text[i].isDigit()) return false;
    }
    return true;
}

// The first line of what `stream` holds, without its line end; nothing when it cannot be read.
std::optional<std::string> FirstLine(std::FILE* stream) {
    if (stream == nullptr) return std::nullopt;
    std::string line;
    // `c` is an int so that EOF stays distinct from the byte 0xFF.
    for (int c; (c = std::fgetc(stream)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (std::ferror(stream)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> FirstLineOfFile(const std::string& path) {
    // The "e" closes the descriptor when another program is executed, so that a child process does
    // not inherit the open password file.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return std::nullopt;
    std::optional<std::string> line = FirstLine(file);
    std::fclose(file);
    return line;
}

std::optional<std::string> FirstLineOfStdin() {
    return FirstLine(stdin);
}

// The terminal's settings while its echo is off, for RestoreTerminal.
termios gSavedTerminal{};
// True from just before the echo goes off until someone restores it. Both sides clear it with
// exchange, so only the one that finds it true sets the terminal back.
std::atomic<bool> gTerminalQuiet{false};

// Asks `question` (UTF-8) on the terminal and reads the answer with the echo off while it is
// typed: a password, a pairing code.
std::optional<std::string> SecretFromTerminal(const std::string& question) {
    termios saved{};
    // When standard input is no terminal this fails, and the answer is then read without touching
    // any settings.
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
        silent.c_lflag |= ECHONL;  // the line end still shows, so the next output starts a line
        // The settings are saved before the flag is raised, and the flag is raised before the echo
        // goes off. RestoreTerminal thus never uses settings that were not filled in, and an
        // interruption between the steps merely sets the terminal to what it already was.
        gSavedTerminal = saved;
        gTerminalQuiet = true;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    // Asked only once the echo is off: nothing typed after the question shows.
    std::fputs(platform::Utf8ToAnsi(question).c_str(), stderr);
    std::fflush(stderr);
    std::optional<std::string> password = FirstLine(stdin);
    // Restored whether or not the read succeeded, unless RestoreTerminal has already done it.
    // TCSAFLUSH also drops input typed beyond the answer, so it does not spill into what reads the
    // terminal next.
    if (quiet && gTerminalQuiet.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return password;
}

std::optional<std::string> PasswordFromTerminal(const std::string& ssid) {
    return SecretFromTerminal("Password for " + ssid + ": ");
}

}  // namespace

// Does nothing when no prompt has the echo off, so it may be called at any end of the run, and
// more than once.
void RestoreTerminal() {
    if (gTerminalQuiet.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
}

namespace {

// Asks at the terminal whether the flash may erase all data; true for "y" or "yes".
bool FlashConfirmedAtTerminal() {
    std::fputs("lumoctl: the system flash erases all data on the headset; go on? [y/N] ", stderr);
    std::fflush(stderr);
    const std::optional<std::string> answer = FirstLine(stdin);
    // A failed read counts as no. So does an empty line or the end of the input, since neither
    // gives "y" or "yes" below.
    if (!answer) return false;
    const QString said = QString::fromLocal8Bit(answer->c_str()).trimmed().toLower();
    return said == QLatin1String("y") || said == QLatin1String("yes");
}

// The arguments checked against `parser`'s options, read by their names.
Parsed ParseArguments(QCommandLineParser& parser, const QStringList& arguments) {
    // The names are the long ones declared in ParseCommandLine, without dashes; a short form such
    // as -q is found under its long name too.
    const auto set = [&parser](const char* name) { return parser.isSet(QLatin1String(name)); };
    const auto value = [&parser](const char* name) { return parser.value(QLatin1String(name)); };

    // A volume below zero is a value out of range, not an option.
    if (const std::optional<QString> volume =
            ArgumentAfterCommand(arguments, QStringLiteral("volume"));
        volume && IsNegativeNumber(*volume)) {
        return Usage(
            QStringLiteral("the volume is a whole number from 0 to 15, not '%1'").arg(*volume));
    }
    // parse, unlike process, neither prints nor ends the program, so the error can go back through
    // Parsed. MessageStyle is applied before the hint is added, because afterwards the period of
    // Qt's sentence would stand in the middle of the text.
    if (!parser.parse(arguments))
        return Usage(MessageStyle(parser.errorText()) + QStringLiteral("; see 'lumoctl help'"));
    // Version and help are answered before the command and the option values are checked, so
    // "lumoctl --version" needs no command and "--jobs 0 --help" still shows the help.
    if (set("version")) {
        Parsed parsed;
        parsed.text = "lumoctl " LUMO_VERSION "\n";
        return parsed;
    }
    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty() && positional.front() == QLatin1String("help")) {
        if (positional.size() > 2) return Usage(QStringLiteral("help takes one command at most"));
        // value(1) is an empty string when no command follows "help", which HelpOf answers with
        // the program's help. The same holds for value(0) below, when --help stands without a
        // command.
        return HelpOf(positional.value(1));
    }
    if (set("help")) return HelpOf(positional.value(0));
    if (positional.isEmpty()) return Usage(QStringLiteral("no command given; see 'lumoctl help'"));
    const CommandHelp* command = FindCommand(positional.front());
    if (command == nullptr) {
        return Usage(
            QStringLiteral("unknown command '%1'; see 'lumoctl help'").arg(positional.front()));
    }

    Invocation invocation;
    invocation.json = set("json");
    if (set("quiet") && set("verbose"))
        return Usage(QStringLiteral("--quiet and --verbose exclude each other"));
    invocation.verbosity = set("quiet")     ? Verbosity::Quiet
                           : set("verbose") ? Verbosity::Verbose
                                            : Verbosity::Normal;
    invocation.selection.all = set("all");
    for (const QString& path : parser.values(QStringLiteral("device"))) {
        // The parser takes the argument after --device as its value even if it starts with a dash,
        // so "--device --all" arrives here with the path "--all". Refusing it reports the
        // forgotten value instead of looking for such a headset.
        if (path.isEmpty() || path.startsWith(QLatin1Char('-'))) {
            return Usage(
                QStringLiteral("--device needs a USB path such as usb:1-2 or an address such as "
                               "192.168.1.23:5555"));
        }
        invocation.selection.devices.push_back(path.toStdString());
    }
    if (invocation.selection.all && !invocation.selection.devices.empty()) {
        return Usage(QStringLiteral("--all and --device exclude each other"));
    }
    // Without --jobs the parser supplies the default declared in ParseCommandLine, so the default
    // passes through the same check as a typed number. --timeout below works in the same way.
    const std::optional<int> jobCount = WholeNumber(value("jobs"), 1, kMostJobs);
    if (!jobCount)
        return Usage(QStringLiteral("--jobs takes a number from 1 to %1, not '%2'")
                         .arg(kMostJobs)
                         .arg(value("jobs")));
    invocation.jobs = *jobCount;
    const std::optional<int> seconds = WholeNumber(value("timeout"), 1, kLongestTimeout);
    if (!seconds)
        return Usage(QStringLiteral("--timeout takes a number of seconds from 1 to %1, not '%2'")
                         .arg(kLongestTimeout)
                         .arg(value("timeout")));
    invocation.request.answerWait = std::chrono::seconds(*seconds);

    const QString name = positional.front();
    const QStringList rest = positional.mid(1);
    Request& request = invocation.request;
    // The parser knows one set of options for all commands and accepts these anywhere, so their
    // ties to a command have to be checked by hand. Without this, "info --flash" would run as if
    // the option were not there.
    if ((set("ota") || set("flash") || set("yes")) && name != QLatin1String("update")) {
        return Usage(QStringLiteral("--ota, --flash and --yes belong to the update command"));
    }
    if (set("sync") && name != QLatin1String("clock")) {
        return Usage(QStringLiteral("--sync belongs to the clock command"));
    }
    const auto tooMany = [&] {
        return Usage(QStringLiteral("too many arguments; usage: ") + UsageLine(*command));
    };
    if (name == QLatin1String("devices") || name == QLatin1String("doctor") ||
        name == QLatin1String("info") || name == QLatin1String("clock")) {
        if (!rest.isEmpty()) return tooMany();
        request.command = name == QLatin1String("devices")  ? Command::Devices
                          : name == QLatin1String("doctor") ? Command::Doctor
                          : name == QLatin1String("info")   ? Command::Info
                                                            : Command::Clock;
        // Can be true for clock only, since the check above has turned --sync away from the other
        // commands.
        request.sync = set("sync");
    } else if (name == QLatin1String("volume")) {
        if (rest.size() > 1) return tooMany();
        request.command = Command::Volume;
        // Without an argument request.volume is left as it was, which is the form that shows the
        // volume; a number from 0 to 15 sets it.
        if (rest.size() == 1) {
            request.volume = WholeNumber(rest.front(), 0, 15);
            if (!request.volume)
                return Usage(QStringLiteral("the volume is a whole number from 0 to 15, not '%1'")
                                 .arg(rest.front()));
        }
    } else if (name == QLatin1String("update")) {
        if (!rest.isEmpty()) return tooMany();
        // Equal means neither or both were given; exactly one must be, so that an update that
        // erases data is never chosen by default.
        if (set("ota") == set("flash"))
            return Usage(QStringLiteral("update needs --ota or --flash"));
        if (set("yes") && !set("flash")) return Usage(QStringLiteral("--yes belongs to --flash"));
        request.command = set("ota") ? Command::UpdateOta : Command::UpdateFlash;
        if (request.command == Command::UpdateFlash) {
            // The flashing tool reaches the one headset that is in recovery mode.
            if (invocation.selection.all || invocation.selection.devices.size() > 1) {
                return Usage(QStringLiteral(
                    "the flash works on one headset at a time: give one --device or none"));
            }
            if (!set("yes")) {
                // Never silently: a person at a terminal is asked, anybody else must say --yes.
                if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) {
                    return Usage(QStringLiteral(
                        "the system flash erases all data on the headset: add --yes to go on"));
                }
                // Asked after the checks on the update's arguments, so nobody confirms a command
                // line that is then refused. A no is not a usage error: it has its own error code
                // and ends with kExitFailed.
                if (!FlashConfirmedAtTerminal()) {
                    Parsed declined;
                    declined.message = "the flash was not confirmed: nothing was done";
                    declined.text = "lumoctl: " + declined.message;
                    declined.errorCode = "not_confirmed";
                    declined.exitCode = kExitFailed;
                    return declined;
                }
            }
        }
    } else if (name == QLatin1String("install")) {
        if (rest.size() != 1) return Usage(QStringLiteral("usage: ") + UsageLine(*command));
        const QFileInfo package(rest.front());
        // Checked here so that a mistyped name stops the run before any headset is touched; a
        // directory is refused as well. The path is then made absolute and put into the file
        // system's encoding, so it no longer depends on the working directory.
        if (!package.isFile())
            return Usage(QStringLiteral("no package file '%1'").arg(rest.front()));
        request.command = Command::Install;
        request.package = QFile::encodeName(package.absoluteFilePath()).toStdString();
    } else if (name == QLatin1String("wireless")) {
        const QString action = rest.value(0);
        const bool pair = action == QLatin1String("pair");
        if (pair && rest.size() > 2) {
            // Whatever stands there is not echoed: it may be the code.
            return Usage(QStringLiteral("the pairing code is read from standard input or asked "
                                        "for, never taken as an argument; usage: ") +
                         FormUsageOf("wireless", action));
        }
        // "wireless" alone and an action with a surplus argument both end here. An unknown action
        // standing alone has the right count and passes, to be named in the last else below.
        if (rest.size() != (pair ? 2 : 1))
            return Usage(QStringLiteral("usage: ") + FormUsageOf("wireless", action));
        const Selection& chosen = invocation.selection;
        if (action == QLatin1String("on") || action == QLatin1String("off")) {
            request.command =
                action == QLatin1String("on") ? Command::WirelessOn : Command::WirelessOff;
            if (chosen.all || chosen.devices.size() > 1) {
                return Usage(QStringLiteral("wireless %1 works on one headset at a time: give one "
                                            "--device or none")
                                 .arg(action));
            }
            // Switching to Wi-Fi starts from the cable, so a headset given by its network address
            // is refused for "on"; "off" accepts either kind.
            if (request.command == Command::WirelessOn && !chosen.devices.empty() &&
                wireless::IsAddressSerial(chosen.devices.front())) {
                return Usage(QStringLiteral(
                    "wireless on switches a headset on USB: give its USB path (usb:1-2)"));
            }
        } else if (pair || action == QLatin1String("status")) {
            request.command = pair ? Command::WirelessPair : Command::WirelessStatus;
            if (chosen.all || !chosen.devices.empty())
                return Usage(QStringLiteral("wireless %1 takes no --device or --all").arg(action));
            if (pair) {
                const std::string given = rest[1].toStdString();
                const std::optional<wireless::Endpoint> endpoint = wireless::ParseEndpoint(given);
                // The colon is asked for on top of a successful parse: the port must be written
                // out, whatever ParseEndpoint makes of an address alone.
                if (!endpoint || given.find(':') == std::string::npos) {
                    return Usage(QStringLiteral("wireless pair takes the address and port the "
                                                "headset shows (192.168.1.23:37000), not '%1'")
                                     .arg(rest[1]));
                }
                request.pairAddress = *endpoint;
            }
        } else {
            return Usage(QStringLiteral("unknown wireless action '%1'; usage: ").arg(action) +
                         FormsUsage("wireless"));
        }
    } else {
        const QString action = rest.value(0);
        // join and forget need a network name after the action, the other actions stand alone.
        // Options such as --password-file are not positional and do not count.
        const bool networkChange =
            action == QLatin1String("join") || action == QLatin1String("forget");
        if (rest.size() != (networkChange ? 2 : 1))
            return Usage(QStringLiteral("usage: ") + FormUsageOf("wifi", action));
        if (action == QLatin1String("list")) {
            request.command = Command::WifiList;
        } else if (action == QLatin1String("on")) {
            request.command = Command::WifiOn;
        } else if (action == QLatin1String("off")) {
            request.command = Command::WifiOff;
        } else if (networkChange) {
            request.command =
                action == QLatin1String("join") ? Command::WifiJoin : Command::WifiForget;
            // As the window sends a name it showed: through the locale's encoding, in UTF-8.
            request.ssid = platform::AnsiToUtf8(rest[1].toLocal8Bit().toStdString());
            // An argument can be there and still be empty, as in wifi join "", which the count
            // above lets through.
            if (request.ssid.empty()) return Usage(QStringLiteral("the network name is empty"));
        } else {
            return Usage(QStringLiteral("unknown wifi action '%1'; usage: ").arg(action) +
                         FormsUsage("wifi"));
        }
    }
    const bool fromFile = set("password-file");
    const bool fromStdin = set("password-stdin");
    // Has to follow the branches above, because request.command is settled only there; it refuses
    // the password options for "wifi list" as well as for the other commands.
    if ((fromFile || fromStdin) && request.command != Command::WifiJoin) {
        return Usage(QStringLiteral("a password belongs to wifi join"));
    }
    if (fromFile && fromStdin)
        return Usage(QStringLiteral("--password-file and --password-stdin exclude each other"));
    if (fromFile || fromStdin) {
        // Read before adb or any request runs, so that a missing password stops everything.
        std::optional<std::string> password =
            fromFile ? FirstLineOfFile(value("password-file").toLocal8Bit().toStdString())
                     : FirstLineOfStdin();
        if (!password) return Usage(QStringLiteral("the password cannot be read"));
        // Someone who names a source for the password expects one in it, so an empty first line is
        // an error here. For an open or saved network both options are left out; without a
        // terminal the request then goes on with no password set.
        if (password->empty()) return Usage(QStringLiteral("the password is empty"));
        // A password typed in the locale's encoding goes as it is, as the window sends it.
        request.password = std::move(*password);
    } else if (request.command == Command::WifiJoin && ::isatty(STDIN_FILENO) == 1) {
        // Someone at a terminal is asked, without echo; an empty answer joins a saved or open
        // network, as without a terminal.
        std::optional<std::string> password = PasswordFromTerminal(request.ssid);
        if (!password) return Usage(QStringLiteral("the password cannot be read"));
        request.password = std::move(*password);
    }
    if (request.command == Command::WirelessPair) {
        // Read before adb runs, so that a code that is not one stops everything; at a terminal
        // without echo, so that nobody reads it over a shoulder.
        std::optional<std::string> code =
            ::isatty(STDIN_FILENO) == 1
                ? SecretFromTerminal(
                      "Pairing code for " +
                      wireless::Serial(request.pairAddress.host, request.pairAddress.port) + ": ")
                : FirstLineOfStdin();
        // The messages here never repeat what was read, so a mistyped code does not land in the
        // output or a log.
        if (!code) return Usage(QStringLiteral("the pairing code cannot be read"));
        // Blanks around the code are dropped: in " 123456 " the digits run from index 1 to 6, so 6
        // - 1 + 1 = 6 characters are kept. A line of blanks finds no start and becomes an empty
        // string, since substr from npos would throw.
        const size_t start = code->find_first_not_of(" \t");
        const size_t end = code->find_last_not_of(" \t");
        *code = start == std::string::npos ? std::string() : code->substr(start, end - start + 1);
        if (!wireless::IsPairingCode(*code))
            return Usage(QStringLiteral("the pairing code is six digits"));
        request.pairingCode = std::move(*code);
    }
    // The one return that carries an invocation; an invocation in the result therefore means that
    // all checks passed and all input was read.
    Parsed parsed;
    parsed.invocation = std::move(invocation);
    return parsed;
}

}  // namespace

// The descriptions stay empty because the help is built from the tables above, not by Qt. What
// makes an option take a value is the value name in its third argument, so dropping "usb-path" or
// "file" would turn that option into a plain switch.
Parsed ParseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption json(QStringLiteral("json"), QString());
    const QCommandLineOption device(QStringLiteral("device"), QString(),
                                    QStringLiteral("usb-path"));
    const QCommandLineOption all(QStringLiteral("all"), QString());
    const QCommandLineOption jobs(QStringLiteral("jobs"), QString(), QStringLiteral("N"),
                                  QString::number(kDefaultJobs));
    const QCommandLineOption timeout(QStringLiteral("timeout"), QString(),
                                     QStringLiteral("SECONDS"), QString::number(kDefaultTimeout));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")}, QString());
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")}, QString());
    const QCommandLineOption sync(QStringLiteral("sync"), QString());
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(),
                                          QStringLiteral("file"));
    const QCommandLineOption passwordStdin(QStringLiteral("password-stdin"), QString());
    const QCommandLineOption ota(QStringLiteral("ota"), QString());
    const QCommandLineOption flash(QStringLiteral("flash"), QString());
    const QCommandLineOption yes(QStringLiteral("yes"), QString());
    const QCommandLineOption version(QStringLiteral("version"), QString());
    parser.addOptions({help, json, device, all, jobs, timeout, quiet, verbose, sync, passwordFile,
                       passwordStdin, ota, flash, yes, version});

    // Whether errors are to be JSON is known before anything else is checked.
    bool wantsJson = false;
    // Looks at the raw arguments, so the answer holds even when the parser stops at an unknown
    // option. Index 0 is the program's name, and what follows "--" is positional, so a "--json"
    // there does not count.
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != QLatin1String("--"); ++i)
        wantsJson = wantsJson || arguments[i] == QLatin1String("--json");
    Parsed parsed = ParseArguments(parser, arguments);
    // Set here once for every outcome, because the returns inside ParseArguments, Usage among
    // them, leave it at false.
    parsed.json = wantsJson;
    return parsed;
}

}  // namespace lumo::ctl
