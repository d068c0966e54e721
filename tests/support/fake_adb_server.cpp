/*
 * Imitates enough of adb's server for a client to talk to over loopback, and offers a port that
 * refuses connections. The server thread accepts one connection at a time, reads a single
 * length-prefixed request, records it and replies with either fixed bytes or an answer worked out
 * from the configured ports and refusals. Tests change that configuration from their own thread,
 * so it is shared under one mutex, which is released while the request callback runs and while
 * bytes are sent.
 */
#include "tests/support/fake_adb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace lumo::test {
namespace {

using namespace std::chrono_literals;

// A client that stops sending half-way must not hold the server for long.
constexpr std::chrono::milliseconds kReadLimit{2000};

// Four hex digits, then the text: "device" becomes "0006device".
std::string Framed(const std::string& text) {
    char length[8];
    std::snprintf(length, sizeof length, "%04zx", text.size());
    return length + text;
}

std::string Fail(const std::string& message) {
    return "FAIL" + Framed(message);
}

// Appends bytes to `out` until it holds `count`; false when they do not come in time.
bool ReadUpTo(platform::TcpClientSocket& connection, size_t count, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
    char buffer[4096];
    while (out.size() < count) {
        // Rounded up, so that a remainder under a millisecond is still waited for instead of
        // counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        size_t got = 0;
        // Never asks for more than is missing, so bytes after the request stay unread in the
        // socket.
        const auto result =
            connection.Receive(buffer, std::min(sizeof buffer, count - out.size()), got, left);
        if (result == platform::TcpClientSocket::ReceiveResult::TimedOut) continue;
        if (result != platform::TcpClientSocket::ReceiveResult::Data) return false;
        out.append(buffer, got);
    }
    return true;
}

// One request as adb's host protocol frames it; whatever came is kept in `request` either way.
bool ReadRequest(platform::TcpClientSocket& connection, std::string& request) {
    if (!ReadUpTo(connection, 4, request)) return false;
    size_t length = 0;
    for (const char c : request) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        length = length * 16 + static_cast<size_t>(digit);
    }
    // The prefix is already in the request and counts towards the total: 000c is 12, so reading
    // goes on to 16 bytes.
    return ReadUpTo(connection, 4 + length, request);
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Bound with port 0, the kernel chooses the number and getsockname reads it back; port_ stays
    // 0 when a step fails.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

FakeAdbServer::FakeAdbServer() {
    listener_.Listen("127.0.0.1", 0);
    thread_ = std::thread([this] { Serve(); });
}

FakeAdbServer::~FakeAdbServer() {
    // The thread looks at stop_ between connections, so an idle server ends within about 50 ms.
    // The join comes before the members it uses are destroyed.
    stop_ = true;
    thread_.join();
}

void FakeAdbServer::SetForwardPorts(const std::map<std::string, uint16_t>& ports) {
    std::lock_guard lock(mutex_);
    ports_ = ports;
}

void FakeAdbServer::Refuse(const std::string& path, const std::string& message, bool afterOkay,
                           const std::string& state) {
    std::lock_guard lock(mutex_);
    refusals_[path] = Refusal{message, afterOkay, state};
}

void FakeAdbServer::AnswerRaw(const std::string& bytes, bool thenClose) {
    std::lock_guard lock(mutex_);
    raw_.emplace(bytes, thenClose);
}

void FakeAdbServer::OnRequest(std::function<void(const std::string&)> seen) {
    std::lock_guard lock(mutex_);
    seen_ = std::move(seen);
}

std::vector<std::string> FakeAdbServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeAdbServer::Serve() {
    while (!stop_) {
        platform::TcpClientSocket connection;
        // Short, so that the server's end is never waited for long.
        if (!listener_.Accept(connection, 50ms)) continue;
        std::string request;
        const bool whole = ReadRequest(connection, request);
        std::function<void(const std::string&)> seen;
        std::optional<std::pair<std::string, bool>> raw;
        {
            // Recorded before any answer goes out, so a client that has its answer finds the
            // request in Requests(). The callback is copied and called without the lock, which
            // lets it use the setters.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            seen = seen_;
            raw = raw_;
        }
        if (!whole) continue;
        if (seen) seen(request);
        if (!raw) {
            connection.SendAll(AnswerTo(request.substr(4)), kReadLimit);
            continue;
        }
        if (!raw->first.empty()) connection.SendAll(raw->first, kReadLimit);
        // Only the server's thread touches held_, so it needs no lock.
        if (!raw->second) held_.push_back(std::move(connection));
    }
}

std::string FakeAdbServer::AnswerTo(const std::string& request) {
    const std::string prefix = "host-serial:";
    if (request.compare(0, prefix.size(), prefix) != 0) return Fail("unknown host service");
    const std::string rest = request.substr(prefix.size());
    std::lock_guard lock(mutex_);
    if (EndsWith(rest, ":get-state")) {
        const std::string path = rest.substr(0, rest.size() - std::string(":get-state").size());
        // A refusal is looked up before the ports, so it wins when a path is in both.
        if (const auto refusal = refusals_.find(path); refusal != refusals_.end()) {
            return "OKAY" + Framed(refusal->second.state);
        }
        if (ports_.count(path) != 0) return "OKAY" + Framed("device");
        return Fail("device '" + path + "' not found");
    }
    // The serial runs up to the service: the last ":forward:" or ":killforward:".
    const size_t kill = rest.rfind(":killforward:");
    const size_t forward = rest.rfind(":forward:");
    const size_t service = kill != std::string::npos ? kill : forward;
    if (service == std::string::npos) return Fail("unknown host service");
    const std::string path = rest.substr(0, service);
    const std::string target = rest.substr(rest.find(':', service + 1) + 1);
    if (const auto refusal = refusals_.find(path); refusal != refusals_.end()) {
        return (refusal->second.afterOkay ? "OKAY" : "") + Fail(refusal->second.message);
    }
    const auto port = ports_.find(path);
    if (port == ports_.end()) return Fail("");
    if (kill != std::string::npos) {
        // Removal leaves ports_ alone, so repeating it succeeds again.
        if (target != "tcp:" + std::to_string(port->second))
            return "OKAY" + Fail("listener '" + target + "' not found");
        return "OKAYOKAY";
    }
    // Only a forward that asked for port 0 is told its port: 40001 comes back as
    // "OKAYOKAY000540001".
    if (target.compare(0, 6, "tcp:0;") != 0) return "OKAYOKAY";
    return "OKAYOKAY" + Framed(std::to_string(port->second));
}

}  // namespace lumo::test
