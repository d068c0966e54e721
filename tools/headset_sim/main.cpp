// lumo-headset-sim: a stand-in for the headset's control service, for the demo and for
// trying the client without a headset.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/headset_sim/headset_simulator.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) {
    gStop = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: lumo-headset-sim [--port N] [--fault NAME] [--delay-ms N] [--quiet]\n"
                 "faults: none pieces delay close silence not-json not-object bare-number\n"
                 "        wrong-id wrong-cmd exact-capacity oversize two-objects\n");
    return 2;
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
        if (arg == "--port" && hasValue) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--fault" && hasValue) {
            if (!lumo::sim::ParseFault(argv[++i], fault)) return Usage();
        } else if (arg == "--delay-ms" && hasValue) {
            delayMs = std::atol(argv[++i]);
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            return Usage();
        }
    }
    if (port < 0 || port > 65535) return Usage();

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
