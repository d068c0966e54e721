/*
 * Checks the client socket over loopback against a real listener: its error numbers, a refused
 * connection, and one exchange up to the end of the stream.
 */
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/tcp_listener.h"

namespace lumo::platform {
namespace {

using namespace std::chrono_literals;

TEST(TcpSocket, ErrnoMapsToTheWinsockNumbersUsersSee) {
    // On Linux EACCES is 13, so the last row expects 10013.
    const std::pair<int, int> cases[] = {
        {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},       {ENETUNREACH, 10051},
        {EHOSTUNREACH, 10065}, {EACCES, 10000 + EACCES},
    };
    for (const auto& [err, expected] : cases) EXPECT_EQ(WinsockErrorFromErrno(err), expected);
}

TEST(TcpSocket, RefusedConnectionReportsConnectionRefused) {
    TcpListener listener;
    // Port 0 lets the kernel pick a free port, which is why the number is read back from Port().
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0));
    const uint16_t port = listener.Port();
    listener.Close();  // nothing listens there now

    TcpClientSocket socket;
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Connect("127.0.0.1", port, 2s));
    EXPECT_EQ(socket.LastError(), 10061);
}

TEST(TcpSocket, SendsReceivesAndSeesTheEndOfTheStream) {
    TcpListener listener;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0));
    TcpClientSocket client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port(), 2s));
    TcpClientSocket server;
    // Connect succeeds before this call because the kernel completes the handshake for a listening
    // socket; one thread can therefore play both ends.
    ASSERT_TRUE(listener.Accept(server, 2s));

    ASSERT_TRUE(client.SendAll("hello", 2s));
    char buffer[16];
    size_t got = 0;
    ASSERT_EQ(server.Receive(buffer, sizeof buffer, got, 2s), TcpClientSocket::ReceiveResult::Data);
    EXPECT_EQ(std::string(buffer, got), "hello");

    // The server has sent nothing: a quiet but open connection must give TimedOut, not Closed.
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, got, 50ms),
              TcpClientSocket::ReceiveResult::TimedOut);
    server.Close();
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, got, 2s),
              TcpClientSocket::ReceiveResult::Closed);
}

}  // namespace
}  // namespace lumo::platform
