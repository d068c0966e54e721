#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::platform {

// The WinSock error number that the user-facing messages show for a POSIX errno, so that
// "Connect server failed with error %d" reads the same on every system (ECONNREFUSED is
// 10061). Unknown errors map to 10000 + errno.
int WinsockErrorFromErrno(int err);

// A blocking IPv4 TCP client socket whose every wait is bounded. Move-only; the destructor
// closes it.
class TcpClientSocket {
  public:
    enum class ReceiveResult { Data, Closed, TimedOut, Failed };

    TcpClientSocket() = default;
    ~TcpClientSocket();
    TcpClientSocket(TcpClientSocket&& other) noexcept;
    TcpClientSocket& operator=(TcpClientSocket&& other) noexcept;
    TcpClientSocket(const TcpClientSocket&) = delete;
    TcpClientSocket& operator=(const TcpClientSocket&) = delete;

    // Creates the stream socket. On failure LastError() tells why.
    bool Create();
    // Connects to a dotted IPv4 address, giving up after `timeout` (error 10060).
    bool Connect(const std::string& ipv4, uint16_t port, std::chrono::milliseconds timeout);
    // Sends every byte of `data`; false if the peer is gone or nothing could be sent in time.
    bool SendAll(std::string_view data, std::chrono::milliseconds timeout);
    // Waits up to `timeout` for bytes and reads at most `capacity` of them into `buffer`.
    ReceiveResult Receive(char* buffer, size_t capacity, size_t& received,
                          std::chrono::milliseconds timeout);
    void Close();
    // Shuts the sending half so the peer reads end-of-stream while we may still read.
    void ShutdownSend();
    // Takes ownership of an already connected descriptor (used by TcpListener).
    void Adopt(int fd);

    bool IsOpen() const { return fd_ >= 0; }
    // WinSock number of the last failure (see WinsockErrorFromErrno).
    int LastError() const { return lastError_; }

  private:
    int fd_ = -1;
    int lastError_ = 0;
};

}  // namespace lumo::platform
