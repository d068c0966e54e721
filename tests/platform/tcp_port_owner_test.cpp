/*
 * Checks the search for the process behind a listening TCP port, first its table parser on
 * hand-written rows and then the whole lookup against a listener that the test process opens and
 * closes itself.
 */
#include "platform/tcp_port_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/tcp_listener.h"

namespace lumo::platform {
namespace {

TEST(TcpPortOwner, ReadsTheKernelTableAndFindsTheListeningProgram) {
    // Two listeners on 12580 (0x3124) and one connection on it: only the listeners count.
    const char* table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:3124 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 41717 1 0\n"
        "   1: 00000000:3124 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 555 1 0\n"
        "   2: 0100007F:3124 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 777 1 0\n"
        "   3: 0100007F:3125 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 888 1 0\n"
        "   4: garbage\n";
    // State 0A marks a listener, so row 2 (01) drops out; row 3 is on 0x3125, which is 12581. The
    // result keeps the table's order.
    EXPECT_EQ(ListeningSocketInodes(table, 12580), (std::vector<uint64_t>{41717, 555}));
    EXPECT_TRUE(ListeningSocketInodes(table, 80).empty());

    TcpListener listener;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0));
    const std::optional<TcpPortOwner> owner = FindTcpPortOwner(listener.Port());
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, ::getpid());
    // The test binary's own name: renaming the target breaks this line.
    EXPECT_EQ(owner->program, "lumo_platform_tests");
    listener.Close();
    EXPECT_FALSE(FindTcpPortOwner(listener.Port()).has_value());
}

}  // namespace
}  // namespace lumo::platform
