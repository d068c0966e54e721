#include "lumoctl/command_line.h"

#include <termios.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cstdio>

#include "platform/text_conversion.h"

namespace lumo::ctl {
namespace {

// One row per command: the only source of its usage line and help text.
struct CommandHelp {
    const char* name;
    const char* arguments;
    const char* summary;
};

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
    {"update", "--ota | --flash --yes",
     "Start the OTA updater for the headset's system version, or the system flash updater (which "
     "erases all data "
     "on the headset: only with --yes), and wait for it."},
};

const CommandHelp* FindCommand(const QString& name) {
    for (const CommandHelp& command : kCommands) {
        if (name == QLatin1String(command.name)) return &command;
    }
    return nullptr;
}

QString UsageLine(const CommandHelp& command) {
    QString line = QStringLiteral("lumoctl [options] ") + QLatin1String(command.name);
    if (command.arguments[0] != '\0') line += QLatin1Char(' ') + QLatin1String(command.arguments);
    return line;
}

Parsed Usage(const QString& text) {
    Parsed parsed;
    parsed.text = ("lumoctl: " + text + "\nTry 'lumoctl --help'.").toStdString();
    parsed.exitCode = kExitUsage;
    return parsed;
}

std::optional<int> WholeNumber(const QString& text, int lowest, int highest) {
    if (text.isEmpty() || text.size() > 4) return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    const int value = text.toInt();
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

QString WifiUsage() {
    QString usage;
    for (const CommandHelp& command : kCommands) {
        if (QLatin1String(command.name) != QLatin1String("wifi")) continue;
        usage += (usage.isEmpty() ? QString() : QStringLiteral(" | ")) + UsageLine(command);
    }
    return usage;
}

// The usage of the wifi form whose action is `action` (join, forget); all forms for another.
QString WifiUsageOf(const QString& action) {
    for (const CommandHelp& command : kCommands) {
        if (QLatin1String(command.name) == QLatin1String("wifi") &&
            QString::fromLatin1(command.arguments).startsWith(action + QLatin1Char(' '))) {
            return UsageLine(command);
        }
    }
    return WifiUsage();
}

// The argument that follows the command `name` on the command line, if any (options and their
// values before the command passed over).
std::optional<QString> ArgumentAfterCommand(const QStringList& arguments, const QString& name) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--device") || argument == QLatin1String("--jobs") ||
            argument == QLatin1String("--password-file")) {
            ++i;
            continue;
        }
        if (argument.startsWith(QLatin1Char('-'))) continue;
        if (argument != name || i + 1 >= arguments.size()) return std::nullopt;
        return arguments[i + 1];
    }
    return std::nullopt;
}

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
    for (int c; (c = std::fgetc(stream)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (std::ferror(stream)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> FirstLineOfFile(const std::string& path) {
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
std::atomic<bool> gTerminalQuiet{false};

// Asks for the password of `ssid` on the terminal, with its echo off while it is typed.
std::optional<std::string> PasswordFromTerminal(const std::string& ssid) {
    termios saved{};
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
        silent.c_lflag |= ECHONL;  // the line end still shows, so the next output starts a line
        gSavedTerminal = saved;
        gTerminalQuiet = true;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    // Asked only once the echo is off: nothing typed after the question shows.
    std::fprintf(stderr, "Password for %s: ", platform::Utf8ToAnsi(ssid).c_str());
    std::fflush(stderr);
    std::optional<std::string> password = FirstLine(stdin);
    if (quiet && gTerminalQuiet.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return password;
}

}  // namespace

void RestoreTerminal() {
    if (gTerminalQuiet.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
}

Parsed ParseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Reads and changes the settings of one headset or of every attached "
                       "headset, as the Lumo window does."));
    const QCommandLineOption help(
        {QStringLiteral("h"), QStringLiteral("help")},
        QStringLiteral("Show this help, or the help of the command given."));
    const QCommandLineOption json(
        QStringLiteral("json"), QStringLiteral("Print one JSON object per headset, one per line."));
    const QCommandLineOption device(
        QStringLiteral("device"),
        QStringLiteral("The headset at this USB path, as adb lists it (usb:1-2); may be repeated."),
        QStringLiteral("usb-path"));
    const QCommandLineOption all(QStringLiteral("all"), QStringLiteral("Every attached headset."));
    const QCommandLineOption jobs(
        QStringLiteral("jobs"),
        QStringLiteral("Work on at most N headsets at once (default %1).").arg(kDefaultJobs),
        QStringLiteral("N"), QString::number(kDefaultJobs));
    const QCommandLineOption sync(QStringLiteral("sync"),
                                  QStringLiteral("clock: set the headset's clock from this PC's."));
    const QCommandLineOption passwordFile(
        QStringLiteral("password-file"),
        QStringLiteral("wifi join: the password is the first line of this file."),
        QStringLiteral("file"));
    const QCommandLineOption passwordStdin(
        QStringLiteral("password-stdin"),
        QStringLiteral("wifi join: the password is the first line of standard input."));
    const QCommandLineOption ota(QStringLiteral("ota"),
                                 QStringLiteral("update: the over-the-air update."));
    const QCommandLineOption flash(QStringLiteral("flash"),
                                   QStringLiteral("update: the system flash (erases all data)."));
    const QCommandLineOption yes(QStringLiteral("yes"),
                                 QStringLiteral("update --flash: yes, erase all data."));
    parser.addOptions(
        {help, json, device, all, jobs, sync, passwordFile, passwordStdin, ota, flash, yes});
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version of lumoctl."));
    parser.addOption(version);
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("One of the commands below."),
                                 QStringLiteral("<command> [arguments]"));

    // A volume below zero is a value out of range, not an option.
    if (const std::optional<QString> volume =
            ArgumentAfterCommand(arguments, QStringLiteral("volume"));
        volume && IsNegativeNumber(*volume)) {
        return Usage(
            QStringLiteral("the volume is a whole number from 0 to 15, not '%1'").arg(*volume));
    }
    if (!parser.parse(arguments)) return Usage(parser.errorText());
    if (parser.isSet(version)) {
        Parsed parsed;
        parsed.text = "lumoctl " LUMO_VERSION;
        return parsed;
    }
    const QStringList positional = parser.positionalArguments();
    const CommandHelp* command = positional.isEmpty() ? nullptr : FindCommand(positional.front());

    if (parser.isSet(help)) {
        Parsed parsed;
        if (command != nullptr) {
            // A command with several forms (wifi) has one row per form.
            for (const CommandHelp& form : kCommands) {
                if (QLatin1String(form.name) != QLatin1String(command->name)) continue;
                parsed.text +=
                    (QStringLiteral("Usage: ") + UsageLine(form) + QStringLiteral("\n  ") +
                     QLatin1String(form.summary) + QStringLiteral("\n"))
                        .toStdString();
            }
            // The options are the program's; the command's help lists them too.
            const QString whole = parser.helpText();
            const int options = whole.indexOf(QStringLiteral("Options:"));
            const int argumentsPart = whole.indexOf(QStringLiteral("Arguments:"));
            if (options >= 0)
                parsed.text +=
                    "\n" +
                    whole.mid(options, argumentsPart > options ? argumentsPart - options : -1)
                        .toStdString();
        } else {
            parsed.text = parser.helpText().toStdString();
            parsed.text += "\nCommands:\n";
            for (const CommandHelp& each : kCommands) {
                parsed.text +=
                    "  " + UsageLine(each).toStdString() + "\n      " + each.summary + "\n";
            }
        }
        return parsed;
    }
    if (positional.isEmpty()) return Usage(QStringLiteral("no command given"));
    if (command == nullptr)
        return Usage(QStringLiteral("unknown command '%1'").arg(positional.front()));

    Invocation invocation;
    invocation.json = parser.isSet(json);
    invocation.selection.all = parser.isSet(all);
    for (const QString& path : parser.values(device)) {
        if (path.isEmpty() || path.startsWith(QLatin1Char('-'))) {
            return Usage(QStringLiteral("--device needs a USB path such as usb:1-2"));
        }
        invocation.selection.devices.push_back(path.toStdString());
    }
    if (invocation.selection.all && !invocation.selection.devices.empty()) {
        return Usage(QStringLiteral("--all and --device exclude each other"));
    }
    const std::optional<int> jobCount = WholeNumber(parser.value(jobs), 1, kMostJobs);
    if (!jobCount)
        return Usage(QStringLiteral("--jobs takes a number from 1 to %1").arg(kMostJobs));
    invocation.jobs = *jobCount;

    const QString name = positional.front();
    const QStringList rest = positional.mid(1);
    Request& request = invocation.request;
    if ((parser.isSet(ota) || parser.isSet(flash) || parser.isSet(yes)) &&
        name != QLatin1String("update")) {
        return Usage(QStringLiteral("--ota, --flash and --yes belong to the update command"));
    }
    if (parser.isSet(sync) && name != QLatin1String("clock")) {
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
        request.sync = parser.isSet(sync);
    } else if (name == QLatin1String("volume")) {
        if (rest.size() > 1) return tooMany();
        request.command = Command::Volume;
        if (rest.size() == 1) {
            request.volume = WholeNumber(rest.front(), 0, 15);
            if (!request.volume)
                return Usage(QStringLiteral("the volume is a whole number from 0 to 15, not '%1'")
                                 .arg(rest.front()));
        }
    } else if (name == QLatin1String("update")) {
        if (!rest.isEmpty()) return tooMany();
        if (parser.isSet(ota) == parser.isSet(flash))
            return Usage(QStringLiteral("update needs --ota or --flash"));
        if (parser.isSet(flash) && !parser.isSet(yes)) {
            return Usage(QStringLiteral(
                "the system flash erases all data on the headset: add --yes to go on"));
        }
        if (invocation.selection.all)
            return Usage(QStringLiteral("update works on one headset, not --all"));
        request.command = parser.isSet(ota) ? Command::UpdateOta : Command::UpdateFlash;
    } else if (name == QLatin1String("install")) {
        if (rest.size() != 1) return Usage(QStringLiteral("usage: ") + UsageLine(*command));
        const QFileInfo package(rest.front());
        if (!package.isFile())
            return Usage(QStringLiteral("no package file '%1'").arg(rest.front()));
        request.command = Command::Install;
        request.package = QFile::encodeName(package.absoluteFilePath()).toStdString();
    } else {
        const QString action = rest.value(0);
        const bool networkChange =
            action == QLatin1String("join") || action == QLatin1String("forget");
        if (rest.size() != (networkChange ? 2 : 1))
            return Usage(QStringLiteral("usage: ") + WifiUsageOf(action));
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
            if (request.ssid.empty()) return Usage(QStringLiteral("the network name is empty"));
        } else {
            return Usage(QStringLiteral("unknown wifi action '%1'; usage: ").arg(action) +
                         WifiUsage());
        }
    }
    const bool fromFile = parser.isSet(passwordFile);
    const bool fromStdin = parser.isSet(passwordStdin);
    if ((fromFile || fromStdin) && request.command != Command::WifiJoin) {
        return Usage(QStringLiteral("a password belongs to wifi join"));
    }
    if (fromFile && fromStdin)
        return Usage(QStringLiteral("--password-file and --password-stdin exclude each other"));
    if (fromFile || fromStdin) {
        // Read before adb or any request runs, so that a missing password stops everything.
        std::optional<std::string> password =
            fromFile ? FirstLineOfFile(parser.value(passwordFile).toLocal8Bit().toStdString())
                     : FirstLineOfStdin();
        if (!password) return Usage(QStringLiteral("the password cannot be read"));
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
    Parsed parsed;
    parsed.invocation = std::move(invocation);
    return parsed;
}

}  // namespace lumo::ctl
