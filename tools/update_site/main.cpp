// lumo-update-site: the demo's update server. Serves a folder on loopback with validators,
// Range and If-Range, so the demo can show a download that continues where it broke off.
//   lumo-update-site --root <folder> [--port <n>] [--log <file>] [--cut </path>=<bytes>]...
// Prints "listening on 127.0.0.1:<port>" once it serves; ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/update_site/update_site_server.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: lumo-update-site --root <folder> [--port <n>] [--log <file>] [--cut "
                 "</path>=<bytes>]...\n");
    return 2;
}

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= max;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::string logPath;
    unsigned long long port = 0;
    std::vector<std::pair<std::string, unsigned long long>> cuts;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (option == "--root") {
            root = value;
        } else if (option == "--port") {
            if (!ParseNumber(value, 65535, port)) return Usage();
        } else if (option == "--log") {
            logPath = value;
        } else if (option == "--cut") {
            const size_t equals = value.rfind('=');
            unsigned long long bytes = 0;
            if (equals == std::string::npos || value[0] != '/' ||
                !ParseNumber(value.substr(equals + 1), ~0ULL >> 1, bytes) || bytes == 0) {
                return Usage();
            }
            cuts.emplace_back(value.substr(0, equals), bytes);
        } else {
            return Usage();
        }
    }
    if (root.empty()) return Usage();

    // The signals are taken by sigwait below, never by a thread of the server.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::FILE* log = logPath.empty() ? stderr : std::fopen(logPath.c_str(), "ae");
    if (log == nullptr) {
        std::fprintf(stderr, "lumo-update-site: cannot write the log %s: %s\n", logPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    lumo::site::UpdateSiteServer server(root, log);
    for (const auto& [path, bytes] : cuts) server.CutOnce(path, bytes);
    const int bound = server.Start(static_cast<int>(port));
    if (bound == 0) {
        std::fprintf(stderr, "lumo-update-site: cannot listen on 127.0.0.1:%llu\n", port);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", bound);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
    return 0;
}
