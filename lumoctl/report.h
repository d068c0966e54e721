#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "lumoctl/headset_commands.h"

namespace lumo::ctl {

// The version of the JSON lines' shape, on every line as "schema". It changes only when a
// member is renamed or removed, or changes its type or meaning; new members may come without.
inline constexpr int kJsonSchema = 1;

// Exit statuses: every addressed headset did it / at least one did not (or the run failed
// before any could) / the command line is wrong (nothing ran).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

enum class Verbosity { Quiet, Normal, Verbose };

// Everything lumoctl writes. Results go to standard output: one human line per headset in the
// locale's encoding, or one JSON object per line in UTF-8. Messages go to standard error, in
// one style: "lumoctl: " and a lower-case sentence without a final period. With --json a
// failure of the whole run is a JSON object on standard output as well. Any thread.
class Report {
  public:
    // `results`: where the results go (standard output).
    Report(bool json, Verbosity verbosity, std::FILE* results = stdout)
        : json_(json), verbosity_(verbosity), results_(results) {}

    bool Json() const { return json_; }
    Verbosity Level() const { return verbosity_; }

    // One headset's result; `address` empty: the run's one result, for no headset in particular.
    void Result(const std::string& address, const Outcome& outcome);
    // The whole run failed before or apart from any headset's result (`code` in snake_case).
    void RunFailure(const std::string& code, const std::string& message);
    // A note on standard error, left out with -q (and with `verboseOnly`, unless -v).
    void Note(const std::string& text, bool verboseOnly = false);
    // Text as it comes, for the progress of an update (none with -q).
    void Progress(const std::string& text);

  private:
    void Write(std::FILE* stream, const std::string& text);

    bool json_;
    Verbosity verbosity_;
    std::FILE* results_;
    std::mutex mutex_;
};

// `text` as a terminal may be given it: control characters other than line feeds and tabs,
// and bytes that are not UTF-8, each become '?', so that nothing from a headset, a server or a
// tool is obeyed by the terminal.
std::string TerminalText(const std::string& text);

// The JSON line of a headset's result, and of a failure of the whole run.
std::string ResultJson(const std::string& address, const Outcome& outcome);
std::string FailureJson(const std::string& code, const std::string& message);

}  // namespace lumo::ctl
