#pragma once

#include <QStringList>
#include <optional>
#include <string>

#include "lumoctl/fleet.h"
#include "lumoctl/headset_commands.h"

namespace lumo::ctl {

inline constexpr int kDefaultJobs = 8;
inline constexpr int kMostJobs = 64;

// Exit statuses: every addressed headset did it / at least one did not / the command line is
// wrong (nothing ran).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Everything the command line asked for, checked before adb or any request runs.
struct Invocation {
    Request request;
    Selection selection;
    bool json = false;
    int jobs = kDefaultJobs;
};

// What parsing came to: run the invocation, or print `text` (help, or the one line that says
// what is wrong) and end with `exitCode`.
struct Parsed {
    std::optional<Invocation> invocation;
    std::string text;
    int exitCode = kExitOk;
};

// Parses the arguments (argv[0] included) with QCommandLineParser. The help of the program
// and of each command comes from one table of commands.
Parsed ParseCommandLine(const QStringList& arguments);

// Gives the terminal its echo back if a password prompt took it (an interrupted run).
void RestoreTerminal();

}  // namespace lumo::ctl
