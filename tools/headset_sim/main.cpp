// lumo-headset-sim: a stand-in for the headset's control service, for the demo and for
// trying the client without a headset.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tools/headset_sim/headset_simulator.h"

namespace {

// The type a signal handler may write; volatile makes the waiting loops read it afresh on each
// turn.
volatile std::sig_atomic_t gStop = 0;

void OnSignal(int) {
    // Very little is allowed inside a handler, so it just sets the flag, and main does the
    // stopping.
    gStop = 1;
}

void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "usage: lumo-headset-sim [--port N] [--fault NAME] [--delay-ms N] [--quiet]\n"
                 "                        [--wifi-address A [--wifi-port N]] [--control FILE]\n"
                 "       lumo-headset-sim --help | --version\n"
                 "faults: none pieces delay close silence not-json not-object bare-number\n"
                 "        wrong-id wrong-cmd exact-capacity oversize two-objects\n"
                 "\n"
                 "Options of the headset's Wi-Fi side:\n"
                 "  --wifi-address A  its adb daemon also listens on TCP at A (an address of\n"
                 "                    127/8), as after \"adb tcpip\"; whatever connects there\n"
                 "                    is accepted and closed\n"
                 "  --wifi-port N     that port instead of 5555\n"
                 "  --control FILE    a file watched while running: each time it is written\n"
                 "                    and closed (echo 'usb detached' >FILE), or written\n"
                 "                    elsewhere and moved there, its lines are applied in\n"
                 "                    order: \"usb attached\" or \"usb detached\" (the cable in\n"
                 "                    or out), \"wifi up\" or \"wifi down\" (the Wi-Fi side;\n"
                 "                    needs --wifi-address); then one line \"state: usb ...,\n"
                 "                    wifi ...\" is printed on standard output, for a script\n"
                 "                    to wait for. With neither the cable in nor the Wi-Fi\n"
                 "                    side up, the control service closes every connection\n"
                 "                    unread.\n");
}

// Says what is wrong with the command line, then how it goes.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "lumo-headset-sim: %s\n", problem.c_str());
    PrintUsage(stderr);
    // Exit status 2 stands for a bad command line; a failed start gives 1.
    return 2;
}

// A whole decimal number from `lowest` to `highest`; none for anything else.
std::optional<long> NumberIn(const std::string& text, long lowest, long highest) {
    // Nine digits at most, so the value fits a 32-bit long and std::stol cannot throw. Signs,
    // blanks and "0x10" are refused, while "0080" is read as 80.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long value = std::stol(text);
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

bool IsIpv4(const std::string& text) {
    in_addr address{};
    // inet_pton takes only the full four-part form, so "127.1" is refused; it returns 1 for
    // success alone.
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The headset's transports as told by the control file.
class Transports {
  public:
    // Keeps a reference, so the simulator must outlive this object; main declares the simulator
    // first for that reason.
    Transports(lumo::sim::HeadsetSimulator& simulator, std::string wifiAddress, uint16_t wifiPort)
        : simulator_(simulator), wifiAddress_(std::move(wifiAddress)), wifiPort_(wifiPort) {}

    // Used at startup, where false ends the program, and by Apply, which ignores the result so
    // that the run goes on.
    bool StartWifi() {
        if (wifiAddress_.empty()) {
            std::fprintf(stderr, "lumo-headset-sim: wifi up needs --wifi-address\n");
            return false;
        }
        if (simulator_.StartWifiSide(wifiAddress_, wifiPort_)) return true;
        std::fprintf(stderr, "lumo-headset-sim: cannot listen on %s:%u: %s\n", wifiAddress_.c_str(),
                     wifiPort_, std::strerror(errno));
        return false;
    }

    // Applies the lines of `path`, then says where the headset stands.
    void Apply(const std::string& path) {
        // A file that cannot be opened gives no lines, and the state line is printed all the same.
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream words(line);
            std::string what;
            std::string how;
            // Splits at white space and reads two words, so indentation does no harm. A blank line
            // leaves `what` empty and is skipped.
            words >> what >> how;
            if (what.empty()) continue;
            if (what == "usb" && (how == "attached" || how == "detached")) {
                simulator_.SetUsbAttached(how == "attached");
            } else if (what == "wifi" && how == "up") {
                // Asking first makes a repeated "wifi up" harmless: it does not try to listen a
                // second time.
                if (!simulator_.WifiSideUp()) StartWifi();
            } else if (what == "wifi" && how == "down") {
                simulator_.StopWifiSide();
            } else {
                // An unknown line is reported and passed over; the lines after it still apply.
                std::fprintf(stderr, "lumo-headset-sim: %s: unknown line '%s'\n", path.c_str(),
                             line.c_str());
            }
        }
        // The state is asked from the simulator, not taken from the lines just read, so a "wifi
        // up" that failed does not show as up merely because it was requested. The joined address
        // text is a temporary that lives until printf returns.
        std::printf("state: usb %s, wifi %s\n", simulator_.UsbAttached() ? "attached" : "detached",
                    simulator_.WifiSideUp()
                        ? ("up " + wifiAddress_ + ":" + std::to_string(wifiPort_)).c_str()
                        : "down");
        // Standard output is buffered in blocks when it is a pipe or a file, so without this a
        // waiting script would not see the line.
        std::fflush(stdout);
    }

  private:
    lumo::sim::HeadsetSimulator& simulator_;
    std::string wifiAddress_;
    uint16_t wifiPort_;
};

// The name of `control` inside its folder.
std::string NameIn(const std::string& control) {
    // inotify reports names without their folder, so this is the form to compare with: "run/ctl"
    // gives "ctl", and "ctl" stays as it is.
    const size_t slash = control.rfind('/');
    return slash == std::string::npos ? control : control.substr(slash + 1);
}

// A watch of the folder of `control` for files closed after writing or moved into place; -1
// when it cannot be watched. Set before the program says it listens, so that nothing a
// script writes after that is missed.
int WatchControlFile(const std::string& control) {
    // "run/ctl" watches "run", a bare "ctl" watches ".", and "/ctl" keeps its one slash, since
    // cutting at position 0 would leave an empty folder name.
    const size_t slash = control.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : control.substr(0, slash == 0 ? 1 : slash);
    // Non-blocking, because FollowControlFile reads until nothing is left and would otherwise hang
    // in its last read.
    const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The folder is watched and not the file, so the file need not exist yet, and one moved into
    // place, which is a new inode, is still noticed.
    if (watcher >= 0 &&
        ::inotify_add_watch(watcher, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0) {
        return watcher;
    }
    std::fprintf(stderr, "lumo-headset-sim: cannot watch %s: %s\n", control.c_str(),
                 std::strerror(errno));
    // Closed after the message, since close could overwrite the errno it prints.
    if (watcher >= 0) ::close(watcher);
    return -1;
}

// Until a stop signal: applies `control` each time it is written whole.
void FollowControlFile(int watcher, const std::string& control, Transports& transports) {
    const std::string name = NameIn(control);
    // Aligned because the bytes are read in place as inotify_event. The buffer must hold at least
    // one event with the longest name, or read fails.
    alignas(inotify_event) char events[4096];
    while (!gStop) {
        pollfd entry{watcher, POLLIN, 0};
        // A stop signal ends the wait (EINTR); the time-out covers one that comes just before.
        if (::poll(&entry, 1, 500) <= 0) continue;
        // One flag for the whole batch: several writes seen together apply the file once, with the
        // content it has by then.
        bool written = false;
        ssize_t got;
        while ((got = ::read(watcher, events, sizeof events)) > 0) {
            // Events vary in length, so each step is the header plus `len`, which counts the name
            // with its padding zeros; a 16-byte header with len 16 moves on by 32.
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // Other files in the folder raise events too, hence the name test. The comparison
                // ends at the first zero byte, so the padding does not matter.
                if (event->len > 0 && name == event->name) written = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (written) transports.Apply(control);
    }
    ::close(watcher);
}

}  // namespace

// Reads the options, starts the simulator, the watch and the Wi-Fi side, and only then prints the
// line that says it listens. Whoever waits for that line finds everything asked for already
// running.
int main(int argc, char** argv) {
    int port = 12580;
    lumo::sim::Fault fault = lumo::sim::Fault::None;
    long delayMs = 0;
    bool quiet = false;
    std::string wifiAddress;
    int wifiPort = lumo::sim::HeadsetSimulator::kWifiAdbPort;
    std::string control;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // Takes effect as soon as it is reached: mistakes further along the command line go
        // unseen, while an earlier one has already ended the run.
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("lumo-headset-sim %s\n", LUMO_VERSION);
            return 0;
        }
        // Checked here once so that the argv[++i] below stays inside the arguments. A new option
        // that takes a value must be added to this list.
        if ((arg == "--port" || arg == "--fault" || arg == "--delay-ms" ||
             arg == "--wifi-address" || arg == "--wifi-port" || arg == "--control") &&
            !hasValue) {
            return Usage(arg + " needs a value");
        }
        if (arg == "--port") {
            const std::string value = argv[++i];
            // 0 is allowed here, and the listening line prints simulator.Port() instead of this
            // number. --wifi-port starts at 1, as its value is printed just as given.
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
        } else if (arg == "--wifi-address") {
            wifiAddress = argv[++i];
            if (!IsIpv4(wifiAddress) || wifiAddress.rfind("127.", 0) != 0)
                return Usage("--wifi-address takes an address of 127/8, not '" + wifiAddress + "'");
        } else if (arg == "--wifi-port") {
            const std::string value = argv[++i];
            const std::optional<long> number = NumberIn(value, 1, 65535);
            if (!number) return Usage("--wifi-port takes 1 to 65535, not '" + value + "'");
            wifiPort = static_cast<int>(*number);
        } else if (arg == "--control") {
            control = argv[++i];
            if (control.empty()) return Usage("--control needs a file");
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            return Usage("unknown option '" + arg + "'");
        }
    }

    // Installed before anything starts, so a signal during startup is remembered in gStop and the
    // waiting loop ends at its first test.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    lumo::sim::HeadsetSimulator simulator;
    // The fault and the log are set before Start, so they are in place for the very first
    // connection.
    simulator.SetFault(fault, std::chrono::milliseconds(delayMs));
    if (!quiet) {
        // Requests go to standard error, which leaves standard output to the lines a script reads.
        simulator.SetLog(
            [](const std::string& line) { std::fprintf(stderr, "request %s\n", line.c_str()); });
    }
    if (!simulator.Start(static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "lumo-headset-sim: cannot listen on 127.0.0.1:%d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    const int watcher = control.empty() ? -1 : WatchControlFile(control);
    // -1 stands both for no control file and for a failed watch, so the path is tested as well.
    if (!control.empty() && watcher < 0) return 1;
    Transports transports(simulator, wifiAddress, static_cast<uint16_t>(wifiPort));
    if (!wifiAddress.empty() && !transports.StartWifi()) return 1;
    std::printf("lumo-headset-sim listening on 127.0.0.1:%u (fault: %s)", simulator.Port(),
                lumo::sim::ToString(fault));
    if (!wifiAddress.empty())
        std::printf(", adb over Wi-Fi on %s:%d", wifiAddress.c_str(), wifiPort);
    std::printf("\n");
    std::fflush(stdout);
    if (control.empty()) {
        while (!gStop) ::pause();
    } else {
        // Takes over the watcher and closes it before returning.
        FollowControlFile(watcher, control, transports);
    }
    // Reached only once gStop is set, as both ways of waiting end on that flag, so a stop by
    // signal exits with 0.
    simulator.Stop();
    return 0;
}
