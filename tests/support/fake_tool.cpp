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
// shell and forward are refused when the listing has more than one device.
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
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
    const char* log = std::getenv("LUMO_FAKE_LOG");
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
    if (const char* flood = std::getenv("LUMO_FAKE_FLOOD")) {
        const char* text = std::getenv("LUMO_FAKE_FLOOD_TEXT");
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
    const char* ports = std::getenv("LUMO_FAKE_PORTS");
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

// What adb's forward and shell say when the listing in LUMO_FAKE_DEVICES has the headset (the
// one `selected` names, if any) in a state they cannot use; empty when they can.
std::string ForwardRefusal(const std::string& command, const std::string& selected) {
    const char* listing = std::getenv("LUMO_FAKE_DEVICES");
    if ((command != "forward" && command != "shell") || listing == nullptr) return {};
    const std::string text = ReadWhole(listing);
    // adb wants to be told which device when it serves several.
    if (selected.empty() && DeviceLines(text) > 1)
        return "adb: error: more than one device/emulator\n";
    const size_t line =
        selected.empty() ? text.find("0123456789ABCDEF") : LineWithWord(text, selected);
    if (line == std::string::npos) {
        return selected.empty() ? "adb: error: no devices/emulators found\n"
                                : "adb: error: device '" + selected + "' not found\n";
    }
    const size_t state = text.find_first_not_of(" \t", text.find_first_of(" \t", line));
    if (state == std::string::npos || text.compare(state, 7, "device ") == 0) return {};
    if (text.compare(state, 14, "no permissions") == 0) {
        return "adb: error: insufficient permissions for device: missing udev rules? user is in "
               "the plugdev group\n";
    }
    return "adb: error: device " + text.substr(state, text.find_first_of(" \t\n", state) - state) +
           ".\n";
}

// What a headset's adb lists once USB debugging is allowed (adb's long listing).
constexpr const char* kReadyListing =
    "List of devices attached\n"
    "0123456789ABCDEF       device usb:1-1 product:lumo model:Lumo_VR device:lumo transport_id:1\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) Record("arg", Escape(argv[i], std::strlen(argv[i])));
    char cwd[4096];
    Record("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? Escape(cwd, std::strlen(cwd)) : "?");
    Record("fds", OpenDescriptors());

    const char* behaviour = std::getenv("LUMO_FAKE_BEHAVIOUR");
    const char* gate = std::getenv("LUMO_FAKE_GATE");
    // "-s <device>" picks one device; the command follows it.
    const bool picked = argc > 2 && std::strcmp(argv[1], "-s") == 0;
    const std::string selected = picked ? argv[2] : "";
    const int first = picked ? 3 : 1;
    const std::string command = argc > first ? argv[first] : "";
    const std::string refusal = ForwardRefusal(command, selected);
    if (!refusal.empty()) {
        // adb reaches only a device it may use, and says why not.
        Say(command == "shell" ? refusal.substr(refusal.find("error:")) : refusal);
        Record("end", "");
        return 1;
    }
    if (behaviour != nullptr && std::strcmp(behaviour, "silent") == 0) {
        // Said nothing, done.
    } else if (const char* bursts = std::getenv("LUMO_FAKE_BURSTS")) {
        SayBursts(bursts, gate);
    } else if (command == "shell") {
        AnswerShellLines();
    } else if (command == "forward" && picked && argc > first + 1 &&
               std::strcmp(argv[first + 1], "tcp:0") == 0 &&
               std::getenv("LUMO_FAKE_PORTS") != nullptr) {
        const std::string port = ForwardedPortOf(selected);
        if (port.empty()) {
            Say("adb: error: cannot forward for '" + selected + "'\n");
            Record("end", "");
            return 1;
        }
        Say(port + "\n");
    } else if (const char* own = std::getenv(("LUMO_FAKE_" + Upper(command) + "_OUTPUT").c_str())) {
        Say(own);
    } else if (const char* listing =
                   command == "devices" ? std::getenv("LUMO_FAKE_DEVICES") : nullptr) {
        Say(ReadWhole(listing));
    } else if (const char* output = std::getenv("LUMO_FAKE_OUTPUT")) {
        Say(output);
    } else if (command == "install") {
        Say("Performing Streamed Install\r\nSuccess\r\n");
    } else if (command == "devices") {
        Say(kReadyListing);
    }
    if (behaviour != nullptr && std::strcmp(behaviour, "linger") == 0) {
        if (gate == nullptr) {
            ::pause();
        }
        WaitForGate(gate, "end");
    }
    const char* exitCode = std::getenv(("LUMO_FAKE_" + Upper(command) + "_EXIT").c_str());
    if (exitCode == nullptr) exitCode = std::getenv("LUMO_FAKE_EXIT");
    Record("end", "");
    return exitCode != nullptr ? std::atoi(exitCode) : 0;
}
