/*
 * Finds the program behind a listening port by joining two views of /proc. The kernel's TCP tables
 * map a port to socket inodes but name no process, while the links in each process's fd folder
 * name the inodes it holds open. FindTcpPortOwner collects the inodes first, then walks the
 * processes until one holds a matching link. The result is a snapshot: processes and sockets may
 * change while it is taken.
 */
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/tcp_port_owner.h"

namespace lumo::platform {
namespace {

// The tables print the state in hexadecimal; 0A is 10, TCP_LISTEN.
constexpr std::string_view kListenState = "0A";

// Splits at runs of blanks, since the table pads its columns. The views point into `line` and are
// valid only as long as its text.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

// A file that cannot be opened reads as empty, so a missing tcp6 table simply adds no inodes.
std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A numeric /proc entry's pid, or 0.
int PidOf(const char* name) {
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    // The whole name must be a number: "1234" gives 1234, while "self" and "net" give 0.
    return end != name && *end == '\0' && pid > 0 ? static_cast<int>(pid) : 0;
}

// The program's file name; the kernel's short name (cut at 15 bytes) when its file cannot be
// read.
std::string ProgramName(int pid) {
    char target[4096];
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(exe.c_str(), target, sizeof target - 1);
    if (length > 0) {
        std::string path(target, static_cast<size_t>(length));
        constexpr std::string_view kDeleted = " (deleted)";
        // Linux adds this suffix to the link when the program's file was removed or replaced while
        // running; without the cut, "/opt/x/adb (deleted)" would not yield "adb".
        if (path.size() > kDeleted.size() &&
            path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
            path.resize(path.size() - kDeleted.size());
        }
        return path.substr(path.rfind('/') + 1);
    }
    std::string name = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

}  // namespace

std::vector<uint64_t> ListeningSocketInodes(std::string_view table, uint16_t port) {
    std::vector<uint64_t> inodes;
    size_t start = 0;
    bool header = true;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        const std::string_view line = table.substr(start, end - start);
        // After a last line without a newline this lies past the end, which ends the loop.
        start = end + 1;
        if (header) {  // the column names
            header = false;
            continue;
        }
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        const std::vector<std::string_view> fields = Fields(line);
        // Ten fields are needed because the inode is read from index 9.
        if (fields.size() < 10 || fields[3] != kListenState) continue;
        const std::string_view local = fields[1];
        // The address itself is plain hex digits without colons in both tables, so the part after
        // the colon is the port.
        const size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        const std::string portText(local.substr(colon + 1));
        char* portEnd = nullptr;
        // The port is hexadecimal: "0100007F:13AD" gives 0x13AD, which is 5037.
        const unsigned long localPort = std::strtoul(portText.c_str(), &portEnd, 16);
        if (portEnd == portText.c_str() || *portEnd != '\0' || localPort != port) continue;
        const std::string inodeText(fields[9]);
        char* inodeEnd = nullptr;
        const unsigned long long inode = std::strtoull(inodeText.c_str(), &inodeEnd, 10);
        if (inodeEnd != inodeText.c_str() && *inodeEnd == '\0' && inode != 0)
            inodes.push_back(inode);
    }
    return inodes;
}

std::optional<TcpPortOwner> FindTcpPortOwner(uint16_t port) {
    std::vector<uint64_t> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const std::vector<uint64_t> found = ListeningSocketInodes(ReadSmallFile(table), port);
        inodes.insert(inodes.end(), found.begin(), found.end());
    }
    if (inodes.empty()) return std::nullopt;
    std::vector<std::string> links;
    // This must match the text of a descriptor link exactly, for example "socket:[48213]".
    for (uint64_t inode : inodes) links.push_back("socket:[" + std::to_string(inode) + "]");

    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return std::nullopt;
    std::optional<TcpPortOwner> owner;
    // The first process found holding any of the inodes is reported, so when several share a
    // socket the order of /proc decides.
    while (!owner) {
        const dirent* entry = ::readdir(processes);
        if (entry == nullptr) break;
        const int pid = PidOf(entry->d_name);
        if (pid == 0) continue;
        const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* descriptors = ::opendir(fdFolder.c_str());
        if (descriptors == nullptr) continue;  // another user's process
        while (const dirent* fd = ::readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            // A socket link needs at most 29 characters: 8 for "socket:[", 20 digits and the
            // bracket. Longer targets are cut short and cannot equal one.
            char target[64];
            const std::string link = fdFolder + "/" + fd->d_name;
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            // readlink writes no terminator, and the comparison below reads a C string.
            target[length] = '\0';
            if (std::find(links.begin(), links.end(), target) == links.end()) continue;
            // Setting `owner` also ends the outer loop, while leaving by `break` lets both folders
            // be closed.
            owner = TcpPortOwner{pid, ProgramName(pid)};
            break;
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return owner;
}

}  // namespace lumo::platform
