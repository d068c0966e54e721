#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_adb_server.h"
#include "tests/support/temp_dir.h"

namespace lumo::test {

// The path of lumo-fake-tool in this build.
std::string FakeToolPath();

// What one run of the fake tool recorded.
struct FakeRun {
    int pid = 0;
    std::vector<std::string> args;  // argv, argv[0] included (escaped as recorded)
    std::string cwd;
    std::string fds;         // open descriptors when it started
    std::string stdinBytes;  // everything it read, escaped (\r, \n, \\, \xHH)
    bool ended = false;      // ran to its end (not killed)
};

// The runs recorded in the fake tool's log file `log`, in the order they started.
std::vector<FakeRun> ReadFakeRuns(const std::string& log);

// A program folder with "adb/adb" linked to the fake tool, and the runs it recorded.
// The fake's settings travel in the environment; the constructor sets LUMO_FAKE_LOG and
// clears the others, the destructor clears them all. adb's server is looked for where nothing
// listens (ANDROID_ADB_SERVER_PORT), so that everything goes through the fake tool and a real
// server on the machine never answers, until UseAdbServer names one.
class FakeAdbFolder {
  public:
    // `subfolder` (may hold blanks) is where the program folder lies inside a fresh
    // temporary folder; empty: the temporary folder itself.
    explicit FakeAdbFolder(const std::string& subfolder = {});
    ~FakeAdbFolder();

    // The program folder, ending in '/'.
    std::string AppDirectory() const { return app_.string() + "/"; }
    const std::filesystem::path& Path() const { return app_; }
    void RemoveAdb();
    void RestoreAdb();
    // Makes `name` in the program folder another stand-in program (an updater, say).
    void AddFakeProgram(const std::string& name);
    void SetBehaviour(const std::string& behaviour);  // e.g. "silent"
    // The fakes started from now on stay, once they have done their work, until the next
    // Release().
    void Linger();
    void Release() const;

    // adb lists this (LUMO_FAKE_DEVICES), read at each run.
    void ListDevices(const std::string& listing);
    // "-s <device> forward tcp:0 ..." prints the device's port; a device not named fails.
    void SetForwardPorts(const std::map<std::string, uint16_t>& ports);
    // adb's server is looked for on this loopback port from now on (a FakeAdbServer's).
    void UseAdbServer(uint16_t port);

    // "-s <device> shell ip -f inet addr show wlan0" shows the Wi-Fi address given to the
    // device (a USB path or an address serial; "*": any device); a device not named has none.
    void SetWifiAddresses(const std::map<std::string, std::string>& addresses);
    // "pair" takes this code (123456 until set).
    void SetPairCode(const std::string& code);
    // false: this adb has no "pair" command (adb before version 30).
    void SetPairSupported(bool supported);
    // adb's side of TCP as the fake keeps it (a file in the temporary folder): the addresses it
    // is connected to, oldest first, and the devices switched to TCP ("<device> <port>").
    struct TcpState {
        std::vector<std::string> connected;
        std::vector<std::string> switched;
    };
    TcpState Tcp() const;

    // Every run recorded so far, in the order they started.
    std::vector<FakeRun> Runs() const;
    // Runs whose command (the first argument after argv[0] and an optional "-s <device>") is
    // `command`.
    std::vector<FakeRun> RunsOf(const std::string& command) const;

  private:
    TempDir dir_;
    std::filesystem::path app_;
    std::string log_;
    std::string tcpState_;
    RefusingPort noServer_;
};

}  // namespace lumo::test
