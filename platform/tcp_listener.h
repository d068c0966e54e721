#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/tcp_socket.h"

namespace lumo::platform {

// A listening IPv4 TCP socket. Used by the simulated headset and by tests; the programs
// themselves only connect.
class TcpListener {
  public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds and listens on `ipv4`:`port`; port 0 takes any free port (see Port()).
    bool Listen(const std::string& ipv4, uint16_t port);
    uint16_t Port() const { return port_; }
    // Waits up to `timeout` for a connection; false when none arrived or on failure.
    bool Accept(TcpClientSocket& connection, std::chrono::milliseconds timeout);
    void Close();

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace lumo::platform
