#pragma once

#include <QStringList>
#include <optional>
#include <string>

#include "lumoctl/fleet.h"
#include "lumoctl/headset_commands.h"
#include "lumoctl/report.h"

namespace lumo::ctl {

inline constexpr int kDefaultJobs = 8;
inline constexpr int kMostJobs = 64;
inline constexpr int kDefaultTimeout = 10;  // seconds
inline constexpr int kLongestTimeout = 600;

// Everything the command line asked for, checked before adb or any request runs.
struct Invocation {
    Request request;
    Selection selection;
    bool json = false;
    Verbosity verbosity = Verbosity::Normal;
    int jobs = kDefaultJobs;
};

// What parsing came to: run the invocation, or print `text` (help or the version on standard
// output; else the one line that says what is wrong, on standard error, or with --json the error
// `errorCode`/`message` as JSON on standard output) and end with `exitCode`.
struct Parsed {
    std::optional<Invocation> invocation;
    std::string text;
    std::string message;    // what is wrong, without "lumoctl: "
    std::string errorCode;  // "usage", "not_confirmed"
    int exitCode = kExitOk;
    bool json = false;  // --json was given
};

// Parses the arguments (argv[0] included) with QCommandLineParser. The help of the program
// and of each command comes from one table of commands and one of options. A flash without
// --yes is asked for at a terminal.
Parsed ParseCommandLine(const QStringList& arguments);

// Gives the terminal its echo back if a password prompt took it (an interrupted run).
void RestoreTerminal();

}  // namespace lumo::ctl
