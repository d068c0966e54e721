// lumo-fake-tool: stands in for the programs Lumo starts (adb, and later the flashing tool
// and the updaters). It records what it was given — arguments, working directory, open
// descriptors, every byte of its input — into the file named by LUMO_FAKE_LOG, one record
// per line, and answers as a headset's adb would:
//   shell      one answer line for every line it reads, until its input ends
//   forward    nothing; "-s <path> forward tcp:0 ..." prints the port LUMO_FAKE_PORTS gives that
//              path (a file of "<path> <port>" lines: one simulated headset per USB path)
//   devices    the listing in the file LUMO_FAKE_DEVICES names (read at each run), else one
//              headset ready for use
//   other      the text of LUMO_FAKE_OUTPUT (install: a "Success" line by default)
// "-s <path>" before the command picks one device of the listing, as adb's does; without it,
// shell and forward are refused when the listing has more than one device (a connected
// address counts as one).
// LUMO_FAKE_<COMMAND>_OUTPUT and LUMO_FAKE_<COMMAND>_EXIT (FORWARD, DEVICES...) answer for one
// command alone.
// LUMO_FAKE_BEHAVIOUR=silent ends at once without a word; LUMO_FAKE_EXIT sets the exit code.
// As a flashing tool: LUMO_FAKE_BURSTS holds its output as bursts separated by '|', each
// written at once. With LUMO_FAKE_GATE=<prefix>, burst k (from the second on) waits until the
// file "<prefix>k" exists, so a test decides when the next burst comes; with
// LUMO_FAKE_BEHAVIOUR=linger the tool then stays until "<prefix>end" exists (or it is killed).
// LUMO_FAKE_FLOOD=<bytes> then writes that many bytes of lines after the last burst, or of
// LUMO_FAKE_FLOOD_TEXT over and over when that is set ("y\n", or a text without a line break
// for a line that never ends), in large writes. A write
// the tool cannot make ends it at once with a "write-failed" record and no "end", as a real
// tool that dies on a broken output would.
// Over TCP, as adb reaches a headset on Wi-Fi:
//   LUMO_FAKE_WLAN names a file of "<device> <ipv4>" lines ("*" for any device):
//   "-s <device> shell ip -f inet addr show wlan0" prints the headset's interface with that
//   address, or says there is no such interface.
//   LUMO_FAKE_TCP names a state file the fake keeps (made when missing): the addresses adb is
//   connected to and the devices switched to TCP. "tcpip <port>" records the switch; "connect
//   A:P" adds the address when a TCP connection to it succeeds within a second (adb's words
//   tell; its exit status is 0 either way); "disconnect A:P" and "-s A:P usb" remove it.
//   "devices" lists every connected address after the USB lines: "device" while it is
//   reachable, else "offline"; forward and shell on an offline address fail as adb's do.
//   "pair A:P" asks for the code at its prompt and reads one line: LUMO_FAKE_PAIR_CODE (123456
//   when unset) pairs; LUMO_FAKE_PAIR=unsupported answers as an adb without "pair" does.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A setting of the test that started us; an empty one counts as not given (the tests clear a
// setting by emptying it).
const char* Setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string Escape(const char* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// One record, written in one append so that records of several fakes never interleave.
void Record(const char* kind, const std::string& payload) {
    const char* log = Setting("LUMO_FAKE_LOG");
    if (log == nullptr) return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = std::to_string(::getpid()) + "\t" + kind + "\t" + payload + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string OpenDescriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return list;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == ::dirfd(dir)) continue;
        if (!list.empty()) list += ' ';
        list += entry->d_name;
    }
    ::closedir(dir);
    return list;
}

// Writes all of `text`; false when a write failed.
bool TryToSay(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

void Say(const std::string& text) {
    TryToSay(text);
}

// A flashing tool that cannot write its progress gives up at once.
void SayOrDie(const std::string& text) {
    if (TryToSay(text)) return;
    const int error = errno;
    Record("write-failed", std::strerror(error));
    ::_exit(1);
}

void AnswerShellLines() {
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;
        Record("stdin", Escape(buffer, static_cast<size_t>(got)));
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') Say("Broadcast completed: result=0\r\n");
        }
    }
}

// Blocks until the file "<gate><suffix>" exists, woken by the kernel when files appear in its
// folder (the watch is set before the first look, so a file made in between is not missed).
void WaitForGate(const char* gate, const std::string& suffix) {
    if (gate == nullptr) return;
    const std::string path = gate + suffix;
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const int watcher = ::inotify_init1(IN_CLOEXEC);
    if (watcher < 0) return;
    ::inotify_add_watch(watcher, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    struct stat info {};
    char events[4096];
    while (::stat(path.c_str(), &info) != 0) {
        if (::read(watcher, events, sizeof events) <= 0) break;
    }
    ::close(watcher);
}

void SayBursts(const std::string& bursts, const char* gate) {
    size_t start = 0;
    for (int index = 1;; ++index) {
        const size_t bar = bursts.find('|', start);
        if (index > 1) WaitForGate(gate, std::to_string(index));
        SayOrDie(bursts.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (const char* flood = Setting("LUMO_FAKE_FLOOD")) {
        const char* text = Setting("LUMO_FAKE_FLOOD_TEXT");
        const std::string unit =
            text != nullptr && *text != '\0'
                ? std::string(text)
                : "- 1048576/805306368 bytes sent " + std::string(32, '.') + "\n";
        // Whole repetitions of the unit, about 64 KiB at a time; the last write is cut to size.
        std::string block;
        while (block.size() < (64u << 10)) block += unit;
        for (long long left = std::atoll(flood); left > 0;
             left -= static_cast<long long>(block.size())) {
            SayOrDie(block.substr(0, static_cast<size_t>(std::min<long long>(
                                         left, static_cast<long long>(block.size())))));
        }
    }
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string ReadWhole(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// Where the line of `text` that holds the blank-separated word `word` starts.
size_t LineWithWord(const std::string& text, const std::string& word) {
    size_t line = 0;
    while (line < text.size()) {
        const size_t end = std::min(text.find('\n', line), text.size());
        size_t at = line;
        while (at < end) {
            const size_t start = text.find_first_not_of(" \t\r", at);
            if (start == std::string::npos || start >= end) break;
            const size_t stop = std::min(text.find_first_of(" \t\r", start), end);
            if (text.compare(start, stop - start, word) == 0 && stop - start == word.size())
                return line;
            at = stop;
        }
        line = end + 1;
    }
    return std::string::npos;
}

// The port LUMO_FAKE_PORTS gives the device `selected`; empty when it gives none.
std::string ForwardedPortOf(const std::string& selected) {
    const char* ports = Setting("LUMO_FAKE_PORTS");
    if (ports == nullptr || selected.empty()) return {};
    const std::string text = ReadWhole(ports);
    const size_t line = LineWithWord(text, selected);
    if (line == std::string::npos) return {};
    const size_t port = text.find_first_not_of(" \t", text.find_first_of(" \t", line));
    return text.substr(port, text.find_first_of(" \t\r\n", port) - port);
}

// The devices of a listing: its lines after the header that are not blank.
int DeviceLines(const std::string& text) {
    int count = 0;
    size_t line = text.find('\n');
    while (line != std::string::npos && line + 1 < text.size()) {
        const size_t start = line + 1;
        line = text.find('\n', start);
        const std::string content =
            text.substr(start, (line == std::string::npos ? text.size() : line) - start);
        if (content.find_first_not_of(" \t\r") != std::string::npos) ++count;
    }
    return count;
}

// What a headset's adb lists once USB debugging is allowed (adb's long listing).
constexpr const char* kReadyListing =
    "List of devices attached\n"
    "0123456789ABCDEF       device usb:1-1 product:lumo model:Lumo_VR device:lumo transport_id:1\n"
    "\n";

// adb's side of TCP, kept in the file LUMO_FAKE_TCP names: the addresses it is connected to
// ("connected <A:P>" lines, oldest first) and the devices switched to TCP ("tcpip <device>
// <port>").
struct TcpState {
    std::vector<std::string> connected;
    std::vector<std::string> switched;  // "<device> <port>"
};

// Calls `each(word, rest)` for every line of `text` of the form "<word> <rest>".
void ForEachPairLine(const std::string& text,
                     const std::function<void(const std::string&, const std::string&)>& each) {
    size_t line = 0;
    while (line < text.size()) {
        const size_t end = std::min(text.find('\n', line), text.size());
        const std::string content = text.substr(line, end - line);
        line = end + 1;
        const size_t blank = content.find(' ');
        if (blank == std::string::npos) continue;
        each(content.substr(0, blank), content.substr(blank + 1));
    }
}

TcpState ParseTcpState(const std::string& text) {
    TcpState state;
    ForEachPairLine(text, [&](const std::string& kind, const std::string& rest) {
        if (kind == "connected") state.connected.push_back(rest);
        if (kind == "tcpip") state.switched.push_back(rest);
    });
    return state;
}

std::string TcpStateText(const TcpState& state) {
    std::string text;
    for (const std::string& serial : state.connected) text += "connected " + serial + "\n";
    for (const std::string& device : state.switched) text += "tcpip " + device + "\n";
    return text;
}

// Runs `change` on the state under a lock of its file (several fakes run at once), and writes
// the state back when `change` says it changed it. Without LUMO_FAKE_TCP the state is empty
// and nothing is kept.
template <typename Change>
TcpState WithTcpState(Change change) {
    const char* path = Setting("LUMO_FAKE_TCP");
    if (path == nullptr) {
        TcpState state;
        change(state);
        return state;
    }
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return {};
    ::flock(fd, LOCK_EX);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    TcpState state = ParseTcpState(text);
    if (change(state)) {
        const std::string changed = TcpStateText(state);
        [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, changed.data(), changed.size(), 0);
    }
    ::close(fd);  // and with it the lock
    return state;
}

TcpState ReadTcpState() {
    return WithTcpState([](TcpState&) { return false; });
}

bool Holds(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// "a.b.c.d:port", as adb names a device it reaches over TCP.
bool IsAddressSerial(const std::string& serial) {
    const size_t colon = serial.rfind(':');
    in_addr address{};
    return colon != std::string::npos && colon + 1 < serial.size() &&
           serial.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
           ::inet_pton(AF_INET, serial.substr(0, colon).c_str(), &address) == 1;
}

// adb's name for `target`: a port of 5555 when it gives none.
std::string WithPort(const std::string& target) {
    return target.find(':') == std::string::npos ? target + ":5555" : target;
}

// Whether a TCP connection to `serial` ("a.b.c.d:port") succeeds within a second: 0 when it
// does, else why not (an errno value).
int ConnectError(const std::string& serial) {
    if (!IsAddressSerial(serial)) return EINVAL;
    const size_t colon = serial.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(serial.c_str() + colon + 1)));
    ::inet_pton(AF_INET, serial.substr(0, colon).c_str(), &address.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 1000) <= 0) {
                error = ETIMEDOUT;
            } else {
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
        }
    }
    ::close(fd);
    return error;
}

// `listing` with a line for every connected address after its USB lines, before the blank
// line that ends it: "device" while the address is reachable, else "offline".
std::string WithTcpDevices(std::string listing, bool longForm, const TcpState& state) {
    if (state.connected.empty()) return listing;
    std::string lines;
    // adb numbers its transports in the order they came: these after every USB one.
    int transport = 0;
    for (size_t at = listing.find("transport_id:"); at != std::string::npos;
         at = listing.find("transport_id:", at + 1)) {
        transport = std::max(transport, std::atoi(listing.c_str() + at + 13));
    }
    for (const std::string& serial : state.connected) {
        const bool reachable = ConnectError(serial) == 0;
        if (longForm) {
            std::string padded = serial;
            if (padded.size() < 22) padded.resize(22, ' ');
            lines += padded + " " +
                     (reachable ? "device product:lumo model:Lumo_VR device:lumo" : "offline") +
                     " transport_id:" + std::to_string(++transport) + "\n";
        } else {
            lines += serial + "\t" + (reachable ? "device" : "offline") + "\n";
        }
    }
    const size_t end = listing.size();
    if (end >= 2 && listing.compare(end - 2, 2, "\n\n") == 0) return listing.insert(end - 1, lines);
    if (!listing.empty() && listing.back() != '\n') listing += '\n';
    return listing + lines;
}

// What adb says when the device a command needs (the one `selected` names, if any) is not
// one it can use; empty when it can. From the listing in LUMO_FAKE_DEVICES (the one ready
// headset when unset) and the connected addresses.
std::string Refusal(const std::string& command, const std::string& selected,
                    const TcpState& state) {
    if (command != "forward" && command != "shell" && command != "tcpip" && command != "usb")
        return {};
    if (IsAddressSerial(selected)) {
        if (!Holds(state.connected, selected))
            return "adb: error: device '" + selected + "' not found\n";
        return ConnectError(selected) == 0 ? std::string() : "adb: error: device offline\n";
    }
    const char* listing = Setting("LUMO_FAKE_DEVICES");
    if (listing == nullptr && state.connected.empty()) return {};
    const std::string text = listing != nullptr ? ReadWhole(listing) : kReadyListing;
    const int usbDevices = DeviceLines(text);
    // adb wants to be told which device when it serves several.
    if (selected.empty() && usbDevices + static_cast<int>(state.connected.size()) > 1)
        return "adb: error: more than one device/emulator\n";
    if (selected.empty() && usbDevices == 0 && state.connected.size() == 1)
        return Refusal(command, state.connected.front(), state);
    const size_t line =
        selected.empty() ? text.find("0123456789ABCDEF") : LineWithWord(text, selected);
    if (line == std::string::npos) {
        return selected.empty() ? "adb: error: no devices/emulators found\n"
                                : "adb: error: device '" + selected + "' not found\n";
    }
    const size_t stateAt = text.find_first_not_of(" \t", text.find_first_of(" \t", line));
    if (stateAt == std::string::npos || text.compare(stateAt, 7, "device ") == 0) return {};
    if (text.compare(stateAt, 14, "no permissions") == 0) {
        return "adb: error: insufficient permissions for device: missing udev rules? user is in "
               "the plugdev group\n";
    }
    return "adb: error: device " +
           text.substr(stateAt, text.find_first_of(" \t\n", stateAt) - stateAt) + ".\n";
}

// The Wi-Fi address LUMO_FAKE_WLAN gives `device` (else every device, "*"); empty: none.
std::string WifiAddressOf(const std::string& device) {
    const char* file = Setting("LUMO_FAKE_WLAN");
    if (file == nullptr) return {};
    const std::string text = ReadWhole(file);
    std::string named;
    std::string anyDevice;
    ForEachPairLine(text, [&](const std::string& name, const std::string& address) {
        if (name == device && !device.empty() && named.empty()) named = address;
        if (name == "*" && anyDevice.empty()) anyDevice = address;
    });
    return named.empty() ? anyDevice : named;
}

// "shell ip -f inet addr show wlan0", as one argument or several.
bool AsksWifiAddress(int argc, char** argv, int shellAt) {
    std::string command;
    for (int i = shellAt + 1; i < argc; ++i)
        command += (command.empty() ? "" : " ") + std::string(argv[i]);
    return command == "ip -f inet addr show wlan0";
}

// What the headset's ip says of its Wi-Fi interface, and its exit status.
int AnswerWifiAddress(const std::string& device) {
    const std::string address = WifiAddressOf(device);
    if (address.empty()) {
        Say("Device \"wlan0\" does not exist.\n");
        return 1;
    }
    Say("30: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default "
        "qlen 3000\n    inet " +
        address + "/24 brd " + address.substr(0, address.rfind('.')) +
        ".255 scope global wlan0\n       valid_lft forever preferred_lft forever\n");
    return 0;
}

int SwitchToTcp(const std::string& selected, const char* port) {
    if (port == nullptr) {
        Say("adb: usage: adb tcpip PORT\n");
        return 1;
    }
    const std::string device = selected.empty() ? "*" : selected;
    WithTcpState([&](TcpState& state) {
        std::erase_if(state.switched, [&](const std::string& entry) {
            return entry.compare(0, device.size() + 1, device + " ") == 0;
        });
        state.switched.push_back(device + " " + port);
        return true;
    });
    Say("restarting in TCP mode port: " + std::string(port) + "\n");
    return 0;
}

int SwitchToUsb(const std::string& selected) {
    WithTcpState([&](TcpState& state) {
        // The headset's adb daemon left TCP: adb loses the address, and the switch is undone.
        std::erase(state.connected, selected);
        std::erase_if(state.switched, [&](const std::string& entry) {
            return entry.compare(0, selected.size() + 1, selected + " ") == 0;
        });
        return true;
    });
    Say("restarting in USB mode\n");
    return 0;
}

int ConnectTo(const char* given) {
    if (given == nullptr) {
        Say("adb: usage: adb connect HOST[:PORT]\n");
        return 1;
    }
    const std::string target = WithPort(given);
    const int error = ConnectError(target);
    if (error != 0) {
        // adb says so, and ends with 0 all the same.
        Say("failed to connect to '" + target + "': " + std::strerror(error) + "\n");
        return 0;
    }
    bool already = false;
    WithTcpState([&](TcpState& state) {
        already = Holds(state.connected, target);
        if (!already) state.connected.push_back(target);
        return !already;
    });
    Say((already ? "already connected to " : "connected to ") + target + "\n");
    return 0;
}

int DisconnectFrom(const char* given) {
    const std::string target = WithPort(given != nullptr ? given : "");
    bool found = false;
    WithTcpState([&](TcpState& state) {
        found = Holds(state.connected, target);
        std::erase(state.connected, target);
        return found;
    });
    if (!found) {
        Say("error: no such device '" + target + "'\n");
        return 1;
    }
    Say("disconnected " + target + "\n");
    return 0;
}

// "pair A:P [code]": without the code, asks for it at its prompt and reads one line.
int Pair(const char* given, const char* codeArgument) {
    const char* support = Setting("LUMO_FAKE_PAIR");
    if (support != nullptr && std::strcmp(support, "unsupported") == 0) {
        const std::string said = "adb: unknown command pair\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, said.data(), said.size());
        return 1;
    }
    const std::string target = given != nullptr ? given : "";
    std::string code;
    if (codeArgument != nullptr) {
        code = codeArgument;
    } else {
        Say("Enter pairing code: ");
        std::string line;
        char c;
        while (::read(STDIN_FILENO, &c, 1) == 1) {
            line.push_back(c);
            if (c == '\n') break;
        }
        if (!line.empty()) Record("stdin", Escape(line.data(), line.size()));
        code = line;
        while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    }
    const char* expected = Setting("LUMO_FAKE_PAIR_CODE");
    if (code == (expected != nullptr ? expected : "123456")) {
        Say("Successfully paired to " + target + " [guid=adb-0123456789ABCDEF-vWgJpq]\n");
        return 0;
    }
    Say("Failed: Wrong password or connection was dropped.\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) Record("arg", Escape(argv[i], std::strlen(argv[i])));
    char cwd[4096];
    Record("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? Escape(cwd, std::strlen(cwd)) : "?");
    Record("fds", OpenDescriptors());

    const char* behaviour = Setting("LUMO_FAKE_BEHAVIOUR");
    const char* gate = Setting("LUMO_FAKE_GATE");
    // "-s <device>" picks one device; the command follows it.
    const bool picked = argc > 2 && std::strcmp(argv[1], "-s") == 0;
    const std::string selected = picked ? argv[2] : "";
    const int first = picked ? 3 : 1;
    const std::string command = argc > first ? argv[first] : "";
    const char* argument = argc > first + 1 ? argv[first + 1] : nullptr;
    const TcpState tcp = ReadTcpState();
    const std::string refusal = Refusal(command, selected, tcp);
    if (!refusal.empty()) {
        // adb reaches only a device it may use, and says why not.
        Say(command == "forward" ? refusal : refusal.substr(refusal.find("error:")));
        Record("end", "");
        return 1;
    }
    const bool longListing = argument != nullptr && std::strcmp(argument, "-l") == 0;
    int status = 0;
    if (behaviour != nullptr && std::strcmp(behaviour, "silent") == 0) {
        // Said nothing, done.
    } else if (const char* bursts = Setting("LUMO_FAKE_BURSTS")) {
        SayBursts(bursts, gate);
    } else if (command == "shell" && AsksWifiAddress(argc, argv, first)) {
        status = AnswerWifiAddress(selected);
    } else if (command == "shell") {
        AnswerShellLines();
    } else if (command == "forward" && picked && argument != nullptr &&
               std::strcmp(argument, "tcp:0") == 0 && Setting("LUMO_FAKE_PORTS") != nullptr) {
        const std::string port = ForwardedPortOf(selected);
        if (port.empty()) {
            Say("adb: error: cannot forward for '" + selected + "'\n");
            Record("end", "");
            return 1;
        }
        Say(port + "\n");
    } else if (const char* own = Setting(("LUMO_FAKE_" + Upper(command) + "_OUTPUT").c_str())) {
        Say(own);
    } else if (command == "tcpip") {
        status = SwitchToTcp(selected, argument);
    } else if (command == "usb") {
        status = SwitchToUsb(selected);
    } else if (command == "connect") {
        status = ConnectTo(argument);
    } else if (command == "disconnect") {
        status = DisconnectFrom(argument);
    } else if (command == "pair") {
        status = Pair(argument, argc > first + 2 ? argv[first + 2] : nullptr);
    } else if (const char* listing =
                   command == "devices" ? Setting("LUMO_FAKE_DEVICES") : nullptr) {
        Say(WithTcpDevices(ReadWhole(listing), longListing, tcp));
    } else if (const char* output = Setting("LUMO_FAKE_OUTPUT")) {
        Say(output);
    } else if (command == "install") {
        Say("Performing Streamed Install\r\nSuccess\r\n");
    } else if (command == "devices") {
        Say(WithTcpDevices(kReadyListing, longListing, tcp));
    }
    if (behaviour != nullptr && std::strcmp(behaviour, "linger") == 0) {
        if (gate == nullptr) {
            ::pause();
        }
        WaitForGate(gate, "end");
    }
    const char* exitCode = Setting(("LUMO_FAKE_" + Upper(command) + "_EXIT").c_str());
    if (exitCode == nullptr) exitCode = Setting("LUMO_FAKE_EXIT");
    Record("end", "");
    return exitCode != nullptr ? std::atoi(exitCode) : status;
}
