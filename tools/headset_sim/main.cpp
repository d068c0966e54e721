// lumo-headset-sim: a stand-in for the headset's control service, for the demo and for
// trying the client without a headset.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tools/headset_sim/headset_simulator.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) {
    gStop = 1;
}

void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "usage: lumo-headset-sim [--port N] [--fault NAME] [--delay-ms N] [--quiet]\n"
                 "       lumo-headset-sim --help | --version\n"
                 "faults: none pieces delay close silence not-json not-object bare-number\n"
                 "        wrong-id wrong-cmd exact-capacity oversize two-objects\n");
}

// Says what is wrong with the command line, then how it goes.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "lumo-headset-sim: %s\n", problem.c_str());
    PrintUsage(stderr);
    return 2;
}

// A whole decimal number from `lowest` to `highest`; none for anything else.
std::optional<long> NumberIn(const std::string& text, long lowest, long highest) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long value = std::stol(text);
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 12580;
    lumo::sim::Fault fault = lumo::sim::Fault::None;
    long delayMs = 0;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("lumo-headset-sim %s\n", LUMO_VERSION);
            return 0;
        }
        if ((arg == "--port" || arg == "--fault" || arg == "--delay-ms") && !hasValue) {
            return Usage(arg + " needs a value");
        }
        if (arg == "--port") {
            const std::string value = argv[++i];
            const std::optional<long> number = NumberIn(value, 0, 65535);
            if (!number) return Usage("--port takes 0 to 65535, not '" + value + "'");
            port = static_cast<int>(*number);
        } else if (arg == "--fault") {
            const std::string value = argv[++i];
            if (!lumo::sim::ParseFault(value, fault)) return Usage("unknown fault '" + value + "'");
        } else if (arg == "--delay-ms") {
            const std::string value = argv[++i];
            const std::optional<long> number = NumberIn(value, 0, 600000);
            if (!number) return Usage("--delay-ms takes 0 to 600000, not '" + value + "'");
            delayMs = *number;
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            return Usage("unknown option '" + arg + "'");
        }
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    lumo::sim::HeadsetSimulator simulator;
    simulator.SetFault(fault, std::chrono::milliseconds(delayMs));
    if (!quiet) {
        simulator.SetLog(
            [](const std::string& line) { std::fprintf(stderr, "request %s\n", line.c_str()); });
    }
    if (!simulator.Start(static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "lumo-headset-sim: cannot listen on 127.0.0.1:%d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("lumo-headset-sim listening on 127.0.0.1:%u (fault: %s)\n", simulator.Port(),
                lumo::sim::ToString(fault));
    std::fflush(stdout);
    while (!gStop) ::pause();
    simulator.Stop();
    return 0;
}
