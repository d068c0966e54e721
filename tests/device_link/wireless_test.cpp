#include "device_link/wireless.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/adb_listings.h"
#include "tests/support/temp_dir.h"

namespace lumo::wireless {

void PrintTo(const RememberedHeadset& headset, std::ostream* out) {
    *out << headset.serial << " at " << headset.AdbSerial();
}

namespace {

TEST(WirelessTest, ReadsOnlyAWellFormedWifiAddress) {
    struct Case {
        const char* output;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        // What the headset's ip prints, line ends and all.
        {"30: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default "
         "qlen 3000\n    inet 192.168.1.23/24 brd 192.168.1.255 scope global wlan0\n       "
         "valid_lft forever preferred_lft forever\n",
         "192.168.1.23"},
        {"    inet 10.0.0.7/8 scope global wlan0\r\n", "10.0.0.7"},
        // Not on Wi-Fi: the interface has no address line.
        {"30: wlan0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 state DOWN\n", std::nullopt},
        {"Device \"wlan0\" does not exist.\n", std::nullopt},
        {"", std::nullopt},
        // Anything that would change what an adb command says is not an address.
        {"    inet 192.168.1.23;reboot/24 scope global wlan0\n", std::nullopt},
        {"    inet 192.168.1.256/24\n", std::nullopt},
        {"    inet 192.168.01.2/24\n", std::nullopt},
        {"    inet 192.168.1/24\n", std::nullopt},
        {"    inet -s/24\n", std::nullopt},
        {"    inet6 fe80::1/64 scope link\n", std::nullopt},
        // Addresses no headset has: connecting there reaches this PC itself (0.0.0.0) or
        // nothing at all.
        {"    inet 0.0.0.0/0 scope global wlan0\n", std::nullopt},
        {"    inet 0.1.2.3/8 scope global wlan0\n", std::nullopt},
        {"    inet 224.0.0.251/4 scope global wlan0\n", std::nullopt},
        {"    inet 255.255.255.255/32 scope global wlan0\n", std::nullopt},
        {"    inet 169.254.10.20/16 scope link wlan0\n", "169.254.10.20"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseWifiAddress(c.output), c.address) << c.output;
}

TEST(WirelessTest, EndpointsAndSerials) {
    EXPECT_EQ(ParseEndpoint("192.168.1.23"), (Endpoint{"192.168.1.23", 5555}));
    EXPECT_EQ(ParseEndpoint("192.168.1.23:37099"), (Endpoint{"192.168.1.23", 37099}));
    for (const char* bad : {"192.168.1.23:0", "192.168.1.23:65536", "192.168.1.23:", "host:5555",
                            "usb:1-2", "192.168.1.23:55x", "", ":5555", "1.2.3.4:5555:1"})
        EXPECT_FALSE(ParseEndpoint(bad)) << bad;
    EXPECT_TRUE(IsAddressSerial("127.0.0.2:5555"));
    EXPECT_FALSE(IsAddressSerial("127.0.0.2"));
    EXPECT_FALSE(IsAddressSerial("0123456789ABCDEF"));
    EXPECT_FALSE(IsAddressSerial("usb:1-2"));
}

TEST(WirelessTest, OnlyAdbsWordsOfSuccessCountAsConnected) {
    const std::string serial = "192.168.1.23:5555";
    EXPECT_TRUE(ConnectSucceeded("connected to 192.168.1.23:5555\n", serial));
    EXPECT_TRUE(ConnectSucceeded("already connected to 192.168.1.23:5555\n", serial));
    // adb ends with 0 after these too.
    EXPECT_FALSE(
        ConnectSucceeded("failed to connect to '192.168.1.23:5555': Connection refused\n", serial));
    EXPECT_FALSE(
        ConnectSucceeded("cannot connect to 192.168.1.23:5555: No route to host (113)\n", serial));
    EXPECT_FALSE(ConnectSucceeded("failed to authenticate to 192.168.1.23:5555\n", serial));
    EXPECT_FALSE(ConnectSucceeded("connected to 192.168.1.24:5555\n", serial));
    // The first adb command since the PC started starts adb's server and says so first; one
    // that finds another version's server ends it first.
    EXPECT_TRUE(ConnectSucceeded(
        std::string(test::adb_listings::kDaemonStart) + "connected to 192.168.1.23:5555\n",
        serial));
    EXPECT_TRUE(
        ConnectSucceeded("adb server version (40) doesn't match this client (41); "
                         "killing...\n" +
                             std::string(test::adb_listings::kDaemonStart) +
                             "already connected to 192.168.1.23:5555\n",
                         serial));
    EXPECT_FALSE(ConnectSucceeded(std::string(test::adb_listings::kDaemonStart) +
                                      "failed to connect to '192.168.1.23:5555': Connection "
                                      "refused\n",
                                  serial));
    // Only a line of its own counts, not words somewhere in another.
    EXPECT_FALSE(ConnectSucceeded(
        "failed to authenticate to x\nerror: connected to 192.168.1.23:5555\n", serial));
    EXPECT_TRUE(PairSucceeded(
        "Enter pairing code: Successfully paired to 192.168.1.23:37099 [guid=adb-1-abc]\n"));
    EXPECT_FALSE(
        PairSucceeded("Enter pairing code: Failed: Wrong password or connection was dropped.\n"));
    EXPECT_TRUE(PairUnsupported("adb: unknown command pair\n"));
}

TEST(WirelessTest, RememberedHeadsetsSurviveARoundTripAndAGarbledFile) {
    test::TempDir dir;
    const std::string path = (dir.Path() / "config" / "lumo" / "wireless-headsets").string();
    EXPECT_TRUE(LoadRememberedHeadsets(path).empty());

    std::vector<RememberedHeadset> list;
    list = WithRemembered(list, {"0123456789ABCDEF", "192.168.1.23", 5555});
    list = WithRemembered(list, {"0123456789ABCDEF", "192.168.1.24", 5556});
    // The same address again: one entry, now the newest.
    list = WithRemembered(list, {"0123456789ABCDEF", "192.168.1.23", 5555});
    ASSERT_TRUE(SaveRememberedHeadsets(path, list));
    const std::vector<RememberedHeadset> back = LoadRememberedHeadsets(path);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].host, "192.168.1.24");
    EXPECT_EQ(back[0].port, 5556);
    EXPECT_EQ(back[1].AdbSerial(), "192.168.1.23:5555");
    EXPECT_EQ(WithoutRemembered(back, "192.168.1.24").size(), 1u);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);

    // Lines that are not entries are passed over; the good ones around them are kept.
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << "0123456789ABCDEF\t10.0.0.1\t5555\r\n"
             << "garbage\n"
             << "X\t10.0.0.2;rm -rf /\t5555\n"
             << "X\t10.0.0.3\t0\n"
             << "\t10.0.0.4\t5555\n"
             << "Y\t10.0.0.5\t5555";
    }
    const std::vector<RememberedHeadset> kept = LoadRememberedHeadsets(path);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], (RememberedHeadset{"0123456789ABCDEF", "10.0.0.1", 5555}));
    EXPECT_EQ(kept[1], (RememberedHeadset{"Y", "10.0.0.5", 5555}));
}

TEST(WirelessTest, TheNewestHeadsetsAreKeptWhenTheFileHoldsTooMany) {
    test::TempDir dir;
    const std::string path = (dir.Path() / "wireless-headsets").string();
    {
        std::ofstream file(path, std::ios::binary);
        for (int i = 0; i < 300; ++i)
            file << "S" << i << "\t10.0." << i / 250 << "." << i % 250 + 1 << "\t5555\n";
    }
    const std::vector<RememberedHeadset> list = LoadRememberedHeadsets(path);
    ASSERT_FALSE(list.empty());
    // The window serves the newest: the file's last line.
    EXPECT_EQ(list.back(), (RememberedHeadset{"S299", "10.0.1.50", 5555}));
    EXPECT_LE(list.size(), 256u);

    // One more remembered: written back, it is still the newest when read.
    ASSERT_TRUE(SaveRememberedHeadsets(path, WithRemembered(list, {"N", "10.9.9.9", 5555})));
    EXPECT_EQ(LoadRememberedHeadsets(path).back(), (RememberedHeadset{"N", "10.9.9.9", 5555}));
}

TEST(WirelessTest, TheListFileIsNeitherFollowedNorWaitedFor) {
    test::TempDir dir;
    const std::string path = (dir.Path() / "wireless-headsets").string();
    // A link left where the temporary file goes does not make the save write through it.
    const std::string other = (dir.Path() / "other-file").string();
    {
        std::ofstream file(other, std::ios::binary);
        file << "not yours\n";
    }
    ASSERT_EQ(::symlink(other.c_str(), (path + ".new").c_str()), 0);
    ASSERT_TRUE(SaveRememberedHeadsets(path, {{"S", "10.0.0.1", 5555}}));
    std::ifstream kept(other, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not yours\n");
    EXPECT_EQ(LoadRememberedHeadsets(path),
              (std::vector<RememberedHeadset>{{"S", "10.0.0.1", 5555}}));
    EXPECT_FALSE(std::filesystem::is_symlink(path));

    // A pipe in the file's place is no list (reading it would wait for a writer for ever).
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_TRUE(LoadRememberedHeadsets(path).empty());
}

}  // namespace
}  // namespace lumo::wireless
