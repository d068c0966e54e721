/*
 * Runs one IPv4 TCP client connection on a descriptor that the object owns, with poll bounding the
 * waits. Create opens a socket for Connect, or Adopt takes a given descriptor; SendAll and Receive
 * then use it, and fail at once while fd_ is negative. Moves hand the descriptor over, leaving -1
 * behind. Failed system calls leave a Winsock-style number in lastError_, which a later success
 * does not clear.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/tcp_socket.h"

namespace lumo::platform {
namespace {

constexpr int kWsaBase = 10000;

// Returns a positive count when the descriptor is ready, 0 at the deadline, or -1 with errno set.
// An error or hang-up also counts as ready, so the caller's next socket call has to find out which
// it was.
int PollFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed each round so that interrupting signals cannot stretch the wait. The cast
        // cuts 2.7 ms to 2, and the added 1 makes poll wait 3.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Round up so that a time-out never ends before its deadline.
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count() + 1)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0 && std::chrono::steady_clock::now() < deadline) continue;
        return rc;
    }
}

}  // namespace

// Linux numbers ECONNREFUSED 111, so the sum would give 10111 and it needs its own case; EINVAL is
// 22, and the sum gives 10022.
int WinsockErrorFromErrno(int err) {
    switch (err) {
        case ECONNREFUSED:
            return 10061;
        case ETIMEDOUT:
            return 10060;
        case ENETUNREACH:
            return 10051;
        case EHOSTUNREACH:
            return 10065;
        default:
            return kWsaBase + err;
    }
}

TcpClientSocket::~TcpClientSocket() {
    Close();
}

TcpClientSocket::TcpClientSocket(TcpClientSocket&& other) noexcept
    : fd_(other.fd_), lastError_(other.lastError_) {
    // Otherwise both objects would close the same descriptor.
    other.fd_ = -1;
}

TcpClientSocket& TcpClientSocket::operator=(TcpClientSocket&& other) noexcept {
    // On self-assignment, Close would destroy the very descriptor being kept.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        lastError_ = other.lastError_;
        other.fd_ = -1;
    }
    return *this;
}

bool TcpClientSocket::Create() {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0) {
        lastError_ = WinsockErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool TcpClientSocket::Connect(const std::string& ipv4, uint16_t port,
                              std::chrono::milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only a dotted address is accepted, as inet_pton looks up no names. A missing socket gives
    // the same error as a malformed address.
    if (fd_ < 0 || ::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
        lastError_ = WinsockErrorFromErrno(EINVAL);
        return false;
    }
    // Non-blocking mode makes connect return at once, so that PollFor can apply the time-out; the
    // saved flags go back whatever the outcome.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        // An interrupted connect carries on in the background just like one in progress, so it is
        // waited for and not called again.
        if (err == EINPROGRESS || err == EINTR) {
            const int rc = PollFor(fd_, POLLOUT, timeout);
            if (rc == 0) {
                err = ETIMEDOUT;
            } else if (rc < 0) {
                err = errno;
            } else {
                // Writable means only that the attempt has ended. SO_ERROR tells how, and its 0
                // replaces EINPROGRESS on success.
                socklen_t len = sizeof err;
                if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
    }
    ::fcntl(fd_, F_SETFL, flags);
    if (err != 0) {
        lastError_ = WinsockErrorFromErrno(err);
        return false;
    }
    // Requests are small and answered at once; do not let Nagle hold them back.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

// The time-out applies to each wait for buffer space, not to the whole call. After false, part of
// the data may already have gone out.
bool TcpClientSocket::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
    if (fd_ < 0 || data.empty()) return false;
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE; MSG_DONTWAIT
        // keeps a blocking descriptor from stalling here.
        const ssize_t n =
            ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (PollFor(fd_, POLLOUT, timeout) > 0) continue;
            lastError_ = WinsockErrorFromErrno(ETIMEDOUT);
            return false;
        }
        lastError_ = WinsockErrorFromErrno(n < 0 ? errno : EPIPE);
        return false;
    }
    return true;
}

TcpClientSocket::ReceiveResult TcpClientSocket::Receive(char* buffer, size_t capacity,
                                                        size_t& received,
                                                        std::chrono::milliseconds timeout) {
    received = 0;
    // A recv of zero bytes would return 0 and look like a closed connection.
    if (fd_ < 0 || capacity == 0) return ReceiveResult::Failed;
    const int rc = PollFor(fd_, POLLIN, timeout);
    if (rc == 0) {
        lastError_ = WinsockErrorFromErrno(ETIMEDOUT);
        return ReceiveResult::TimedOut;
    }
    if (rc < 0) {
        lastError_ = WinsockErrorFromErrno(errno);
        return ReceiveResult::Failed;
    }
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return ReceiveResult::Closed;
    if (n < 0) {
        // Readiness can vanish between poll and recv; this counts as a time-out, even if the full
        // time has not passed.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            lastError_ = WinsockErrorFromErrno(ETIMEDOUT);
            return ReceiveResult::TimedOut;
        }
        lastError_ = WinsockErrorFromErrno(errno);
        return ReceiveResult::Failed;
    }
    received = static_cast<size_t>(n);
    return ReceiveResult::Data;
}

// Ends only the sending side: the peer sees the end of the stream, and Receive still works.
void TcpClientSocket::ShutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpClientSocket::Adopt(int fd) {
    Close();
    fd_ = fd;
}

void TcpClientSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace lumo::platform
