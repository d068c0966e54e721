// The small tools' command lines as people use them: --help and --version asked for are
// answered on standard output (status 0); a wrong command line says what is wrong on standard
// error (status 2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace lumo {
namespace {

// The status stays -1 when the shell does not start, which matches no expected status.
struct Ran {
    int status = -1;
    std::string text;
};

// Runs `program` with `args` and keeps only what it wrote to `stream` (1 or 2).
Ran RunKeeping(const std::string& program, const std::vector<std::string>& args, int stream) {
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    // The stream that is not wanted goes to /dev/null, so whatever arrives in the pipe was written
    // to the other one. For `stream` 1 the script reads "$0" "$@" 2>/dev/null.
    const std::string other = stream == 1 ? "2" : "1";
    // After -c and the script, sh takes the next argument as $0 and the rest as "$@". The program
    // path and the arguments are therefore never parsed as shell text, and blanks or quotes in
    // them survive. The shell's exit status is that of the tool, its last command.
    request.argv = {"sh", "-c", "\"$0\" \"$@\" " + other + ">/dev/null",
                    std::string(LUMO_BIN_DIR) + "/" + program};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.output = platform::ChildOutput::Pipe;
    Ran run;
    auto child = platform::ChildProcess::Start(request);
    if (!child) return run;
    // Empties the pipe before Wait, since a child blocked on a full pipe would never exit.
    while (child->Read(run.text, 4096, std::chrono::seconds(20)) ==
           platform::ChildProcess::ReadStatus::Data) {
    }
    run.status = child->Wait();
    return run;
}

TEST(ToolCommandLines, HelpIsHelpAndMistakesAreNamed) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string out;  // begins standard output ("" for nothing)
        std::string err;  // begins standard error ("" for nothing)
    };
    // LUMO_VERSION must be a string literal, as it is joined to its neighbours at compile time.
    // The numeric cases cover a value above the range (99999), digits followed by a letter (12x)
    // and a negative one (-5). Port 0 lies within the range of --port but not within that of
    // --wifi-port, which starts at 1.
    const std::vector<Case> cases = {
        {"lumo-make-manifest", {"--help"}, 0, "usage: lumo-make-manifest keygen KEYFILE\n", ""},
        {"lumo-make-manifest", {"-h"}, 0, "usage: lumo-make-manifest", ""},
        {"lumo-make-manifest", {}, 2, "", "usage: lumo-make-manifest"},
        {"lumo-make-manifest", {"--version"}, 0, "lumo-make-manifest " LUMO_VERSION "\n", ""},
        {"lumo-make-manifest", {"--version", "x"}, 2, "", "usage: lumo-make-manifest"},
        {"lumo-headset-sim", {"--help"}, 0, "usage: lumo-headset-sim [--port N]", ""},
        {"lumo-headset-sim", {"--version"}, 0, "lumo-headset-sim " LUMO_VERSION "\n", ""},
        {"lumo-headset-sim",
         {"--port", "99999"},
         2,
         "",
         "lumo-headset-sim: --port takes 0 to 65535, not '99999'\nusage: lumo-headset-sim"},
        {"lumo-headset-sim",
         {"--port", "12x"},
         2,
         "",
         "lumo-headset-sim: --port takes 0 to 65535, not '12x'\n"},
        {"lumo-headset-sim", {"--port"}, 2, "", "lumo-headset-sim: --port needs a value\n"},
        {"lumo-headset-sim",
         {"--fault", "nosuch"},
         2,
         "",
         "lumo-headset-sim: unknown fault 'nosuch'\n"},
        {"lumo-headset-sim",
         {"--delay-ms", "-5"},
         2,
         "",
         "lumo-headset-sim: --delay-ms takes 0 to 600000, not '-5'\n"},
        {"lumo-headset-sim", {"--bogus"}, 2, "", "lumo-headset-sim: unknown option '--bogus'\n"},
        {"lumo-headset-sim",
         {"--wifi-address", "192.168.1.23"},
         2,
         "",
         "lumo-headset-sim: --wifi-address takes an address of 127/8, not '192.168.1.23'\n"},
        {"lumo-headset-sim",
         {"--wifi-port", "0"},
         2,
         "",
         "lumo-headset-sim: --wifi-port takes 1 to 65535, not '0'\n"},
        {"lumo-headset-sim", {"--control"}, 2, "", "lumo-headset-sim: --control needs a value\n"},
    };
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        // Each run keeps one stream, so the tool runs twice with the same arguments. The status is
        // taken from the first run.
        const Ran out = RunKeeping(c.program, c.args, 1);
        const Ran err = RunKeeping(c.program, c.args, 2);
        EXPECT_EQ(out.status, c.status);
        // rfind with position 0 can match only at the very start, so this asks whether the text
        // begins with c.out.
        EXPECT_EQ(out.text.rfind(c.out, 0), 0u) << out.text;
        // An empty beginning fits every text, so the line above proves nothing when c.out is "".
        // This one then demands silence, and otherwise demands some output.
        EXPECT_EQ(out.text.empty(), c.out.empty()) << out.text;
        EXPECT_EQ(err.text.rfind(c.err, 0), 0u) << err.text;
        EXPECT_EQ(err.text.empty(), c.err.empty()) << err.text;
    }
}

}  // namespace
}  // namespace lumo
