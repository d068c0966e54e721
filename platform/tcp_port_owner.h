#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::platform {

// A process that listens on a local TCP port.
struct TcpPortOwner {
    int pid = 0;
    std::string program;  // the file name of its program

    bool operator==(const TcpPortOwner&) const = default;
};

// The socket inodes of the listening sockets on `port` in a kernel TCP table
// (/proc/net/tcp or /proc/net/tcp6 text), any local address.
std::vector<uint64_t> ListeningSocketInodes(std::string_view table, uint16_t port);

// The process that listens on `port` (IPv4 or IPv6), if one can be seen: only processes
// whose descriptors this user may read (its own) are found. Reads /proc; never blocks.
std::optional<TcpPortOwner> FindTcpPortOwner(uint16_t port);

}  // namespace lumo::platform
