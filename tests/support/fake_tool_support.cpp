#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/fake_settings.h"
#include "tests/support/fake_tool.h"

namespace lumo::test {

namespace {

// The constructor and the destructor both walk this list, so a command setting named here cannot
// leak from one test into the next.
constexpr const char* kCommandSettings[] = {"LUMO_FAKE_DEVICES",      "LUMO_FAKE_DEVICES_OUTPUT",
                                            "LUMO_FAKE_DEVICES_EXIT", "LUMO_FAKE_FORWARD_OUTPUT",
                                            "LUMO_FAKE_FORWARD_EXIT", "LUMO_FAKE_PORTS",
                                            "LUMO_FAKE_WLAN",         "LUMO_FAKE_TCP",
                                            "LUMO_FAKE_PAIR",         "LUMO_FAKE_PAIR_CODE"};
// Where adb's tools (and Lumo) look for adb's server.
constexpr const char* kServerSettings[] = {"ANDROID_ADB_SERVER_PORT", "ANDROID_ADB_SERVER_ADDRESS",
                                           "ADB_SERVER_SOCKET"};

}  // namespace

std::string FakeToolPath() {
    return LUMO_TEST_TOOLS_DIR "/lumo-fake-tool";
}

// dir_ is declared before the three paths, so the folder exists when they are built from it. With
// a subfolder "my app" the program folder is "my app" inside the temporary folder, while the log
// and the TCP state stay beside it, at the top.
FakeAdbFolder::FakeAdbFolder(const std::string& subfolder)
    : app_(subfolder.empty() ? dir_.Path() : dir_.Path() / subfolder),
      log_((dir_.Path() / "fake-tool.log").string()),
      tcpState_((dir_.Path() / "tcp-state.txt").string()) {
    std::filesystem::create_directories(app_ / "adb");
    std::filesystem::create_symlink(FakeToolPath(), app_ / "adb" / "adb");
    ::setenv("LUMO_FAKE_LOG", log_.c_str(), 1);
    ClearSetting("LUMO_FAKE_BEHAVIOUR");
    ClearSetting("LUMO_FAKE_OUTPUT");
    ClearSetting("LUMO_FAKE_EXIT");
    ClearSetting("LUMO_FAKE_GATE");
    // Both loops must run before the lines below them: the first list holds LUMO_FAKE_TCP and the
    // second ANDROID_ADB_SERVER_PORT, and both are given new values right after.
    for (const char* name : kCommandSettings) ClearSetting(name);
    for (const char* name : kServerSettings) ClearSetting(name);
    // Every test starts with adb connected to nothing over TCP.
    ::setenv("LUMO_FAKE_TCP", tcpState_.c_str(), 1);
    UseAdbServer(noServer_.Port());
}

FakeAdbFolder::~FakeAdbFolder() {
    for (const char* name : {"LUMO_FAKE_LOG", "LUMO_FAKE_BEHAVIOUR", "LUMO_FAKE_OUTPUT",
                             "LUMO_FAKE_EXIT", "LUMO_FAKE_GATE"}) {
        ClearSetting(name);
    }
    for (const char* name : kCommandSettings) ClearSetting(name);
    for (const char* name : kServerSettings) ClearSetting(name);
}

void FakeAdbFolder::UseAdbServer(uint16_t port) {
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(port).c_str(), 1);
}

void FakeAdbFolder::RemoveAdb() {
    // Deletes the link itself; remove_all does not follow it to the fake tool.
    std::filesystem::remove_all(app_ / "adb");
}

// Call it only after RemoveAdb(): create_symlink throws when "adb/adb" is still there.
void FakeAdbFolder::RestoreAdb() {
    std::filesystem::create_directories(app_ / "adb");
    std::filesystem::create_symlink(FakeToolPath(), app_ / "adb" / "adb");
}

void FakeAdbFolder::AddFakeProgram(const std::string& name) {
    std::filesystem::create_symlink(FakeToolPath(), app_ / name);
}

void FakeAdbFolder::SetBehaviour(const std::string& behaviour) {
    ::setenv("LUMO_FAKE_BEHAVIOUR", behaviour.c_str(), 1);
}

// Removes the gate file of an earlier Release() first, or the new fakes would find their gate
// already open. The exported value is only a prefix ending in "gate-"; Release() creates the file
// with "end" added to it.
void FakeAdbFolder::Linger() {
    std::filesystem::remove(dir_.Path() / "gate-end");
    SetBehaviour("linger");
    ::setenv("LUMO_FAKE_GATE", (dir_.Path() / "gate-").c_str(), 1);
}

void FakeAdbFolder::Release() const {
    // The file's existence is the signal, so nothing is written to it. The linger setting stays
    // exported.
    std::ofstream(dir_.Path() / "gate-end") << "";
}

std::vector<FakeRun> FakeAdbFolder::Runs() const {
    return ReadFakeRuns(log_);
}

// Each line is a process id, a kind and a payload, parted by tabs. Fakes that run at the same time
// may mix their lines, so byPid leads each line to its own run: lines from 41, 42 and 41 again
// give two runs, 41 first. A log that does not exist gives no runs.
std::vector<FakeRun> ReadFakeRuns(const std::string& log) {
    std::vector<FakeRun> runs;
    std::map<int, size_t> byPid;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab1 = line.find('\t');
        // Without a first tab, tab1 + 1 wraps to 0 and this search finds nothing either, so the
        // check below skips the line.
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
        const int pid = std::atoi(line.substr(0, tab1).c_str());
        const std::string kind = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string payload = line.substr(tab2 + 1);
        auto found = byPid.find(pid);
        if (found == byPid.end()) {
            // Stores the index the new run is about to get. An index stays valid when push_back
            // moves the vector's elements, where a pointer would not.
            found = byPid.emplace(pid, runs.size()).first;
            runs.push_back(FakeRun{});
            runs.back().pid = pid;
        }
        FakeRun& run = runs[found->second];
        if (kind == "arg") run.args.push_back(payload);
        if (kind == "cwd") run.cwd = payload;
        if (kind == "fds") run.fds = payload;
        // Input may be spread over several lines, so it is joined in log order.
        if (kind == "stdin") run.stdinBytes += payload;
        if (kind == "end") run.ended = true;
    }
    return runs;
}

std::vector<FakeRun> FakeAdbFolder::RunsOf(const std::string& command) const {
    std::vector<FakeRun> matching;
    for (const FakeRun& run : Runs()) {
        // "adb -s X forward" has four arguments, so the command is at 3; for "adb devices" it is
        // at 1. The size check keeps a bare "adb -s X" from being read past its end.
        const size_t at = run.args.size() > 3 && run.args[1] == "-s" ? 3 : 1;
        if (run.args.size() > at && run.args[at] == command) matching.push_back(run);
    }
    return matching;
}

void FakeAdbFolder::ListDevices(const std::string& listing) {
    const std::string path = (dir_.Path() / "devices.txt").string();
    // The temporary stream closes at the end of this statement, so the listing is complete before
    // its path is exported.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << listing;
    ::setenv("LUMO_FAKE_DEVICES", path.c_str(), 1);
}

void FakeAdbFolder::SetForwardPorts(const std::map<std::string, uint16_t>& ports) {
    const std::string path = (dir_.Path() / "ports.txt").string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& [device, port] : ports) out << device << ' ' << port << '\n';
    // Closing writes out the buffered lines before the setting names the file.
    out.close();
    ::setenv("LUMO_FAKE_PORTS", path.c_str(), 1);
}

}  // namespace lumo::test

namespace lumo::test {

void FakeAdbFolder::SetWifiAddresses(const std::map<std::string, std::string>& addresses) {
    const std::string path = (dir_.Path() / "wlan.txt").string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& [device, address] : addresses) out << device << ' ' << address << '\n';
    out.close();
    ::setenv("LUMO_FAKE_WLAN", path.c_str(), 1);
}

void FakeAdbFolder::SetPairCode(const std::string& code) {
    ::setenv("LUMO_FAKE_PAIR_CODE", code.c_str(), 1);
}

void FakeAdbFolder::SetPairSupported(bool supported) {
    // Support is expressed by the setting being absent, which is also how the constructor leaves
    // it.
    if (supported) {
        ClearSetting("LUMO_FAKE_PAIR");
    } else {
        ::setenv("LUMO_FAKE_PAIR", "unsupported", 1);
    }
}

// Splits each line at its first blank only, so "tcpip 1-2 5555" adds "1-2 5555" to the switched
// devices. While the file does not exist, both lists are empty.
FakeAdbFolder::TcpState FakeAdbFolder::Tcp() const {
    TcpState state;
    std::ifstream in(tcpState_);
    std::string line;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string kind = line.substr(0, blank);
        if (kind == "connected") state.connected.push_back(line.substr(blank + 1));
        if (kind == "tcpip") state.switched.push_back(line.substr(blank + 1));
    }
    return state;
}

}  // namespace lumo::test
