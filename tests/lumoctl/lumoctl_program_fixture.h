#pragma once

// The real lumoctl program against several simulated headsets, each on its own port, behind
// the fake adb: it lists their USB paths and forwards each path to its headset's port.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device_link/json_wire.h"
#include "device_link/wireless.h"
#include "platform/process.h"
#include "tests/support/fake_tool.h"
#include "tests/support/loopback_address.h"
#include "tests/support/temp_dir.h"
#include "tools/headset_sim/headset_simulator.h"

extern char** environ;

namespace lumo {

namespace test {

// A run at a terminal: everything the terminal showed, and the exit status.
struct TerminalRun {
    int exitCode = -1;
    std::string shown;
};

struct ProgramRun {
    int exitCode = -1;
    std::string output;  // standard output and error together
    std::vector<std::string> lines;
};

struct Headset {
    std::string usbPath;
    std::unique_ptr<sim::HeadsetSimulator> sim;
};

inline Json::Value ParseObject(const std::string& line) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(line);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << line << ": " << errors;
    EXPECT_TRUE(value.isObject()) << line;
    return value;
}

// The "id"/"cmd" pairs of the requests a simulator received, in order.
inline std::vector<std::pair<int, int>> RequestKinds(const sim::HeadsetSimulator& sim) {
    std::vector<std::pair<int, int>> kinds;
    for (const std::string& bytes : sim.Requests()) {
        Json::Value request;
        if (!device_link::ParseJson(bytes, request) || !request.isObject()) {
            kinds.emplace_back(-1, -1);
            continue;
        }
        kinds.emplace_back(request["id"].asInt(), request["cmd"].asInt());
    }
    return kinds;
}

class LumoctlProgramTest : public ::testing::Test {
  public:
    void SetUp() override {
        std::filesystem::copy_file(std::filesystem::path(LUMO_BIN_DIR) / "lumoctl",
                                   adb_.Path() / "lumoctl");
        // The headsets remembered as on Wi-Fi are the test's own, never the user's.
        if (const char* config = std::getenv("XDG_CONFIG_HOME")) savedConfig_ = config;
        ::setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1);
    }
    void TearDown() override {
        if (savedConfig_) {
            ::setenv("XDG_CONFIG_HOME", savedConfig_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    // Headsets at these USB paths (and no others), listed by adb in this order, each in state
    // "device" unless `states` says otherwise.
    void Attach(const std::vector<std::string>& usbPaths,
                const std::map<std::string, std::string>& states = {}) {
        usbLines_.clear();
        ports_.clear();
        int transport = 0;
        for (const std::string& path : usbPaths) {
            ++transport;
            Headset headset{path, std::make_unique<sim::HeadsetSimulator>()};
            sim::HeadsetState state = sim::HeadsetState::Typical();
            state.module = "Lumo VR One " + path;
            state.system = "LUMO_OS_1.4." + std::to_string(transport);
            state.sdk = 24 + transport;
            headset.sim->SetState(state);
            ASSERT_TRUE(headset.sim->Start(0));
            ports_[path] = headset.sim->Port();
            const auto listedState = states.find(path);
            usbLines_.emplace_back(path, "0123456789ABCDEF       " +
                                             (listedState == states.end() ? std::string("device")
                                                                          : listedState->second) +
                                             " " + path +
                                             " product:lumo model:Lumo_VR device:lumo "
                                             "transport_id:" +
                                             std::to_string(transport) + "\n");
            headsets_.push_back(std::move(headset));
        }
        ListUsb();
        adb_.SetForwardPorts(ports_);
    }

    // The headset at `usbPath` joins the network at a loopback address of its own: its adb
    // answers there on TCP port 5555 (adb's stand-in checks that), it tells that address over
    // USB, and a forward over its address serial reaches its service. The address.
    std::string OnWifi(const std::string& usbPath) {
        sim::HeadsetSimulator& headset = Sim(usbPath);
        const std::string address = test::OnFreeLoopbackAddress(
            [&](const std::string& candidate) { return headset.StartWifiSide(candidate); });
        EXPECT_FALSE(address.empty());
        wifiAddresses_[usbPath] = address;
        ports_[wireless::Serial(address)] = headset.Port();
        adb_.SetWifiAddresses(wifiAddresses_);
        adb_.SetForwardPorts(ports_);
        return address;
    }

    // The USB cable of `usbPath` is pulled: adb lists it no longer, and only its Wi-Fi side
    // (if up) reaches its service.
    void Unplug(const std::string& usbPath) {
        std::erase_if(usbLines_, [&](const auto& line) { return line.first == usbPath; });
        ListUsb();
        Sim(usbPath).SetUsbAttached(false);
    }

    // The remembered headsets, as lumoctl left them.
    std::vector<wireless::RememberedHeadset> Remembered() const {
        return wireless::LoadRememberedHeadsets(
            (config_.Path() / "lumo" / "wireless-headsets").string());
    }

    sim::HeadsetSimulator& Sim(const std::string& usbPath) {
        for (Headset& headset : headsets_) {
            if (headset.usbPath == usbPath) return *headset.sim;
        }
        ADD_FAILURE() << "no headset at " << usbPath;
        return *headsets_.front().sim;
    }

    // Runs lumoctl with these arguments; `input` (if given) is its whole standard input.
    ProgramRun Run(const std::vector<std::string>& arguments,
                   const std::optional<std::string>& input = std::nullopt) {
        platform::SpawnRequest request;
        request.program = (adb_.Path() / "lumoctl").string();
        request.argv = {request.program};
        request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
        // Our own program: the fake adb's settings must reach the adb it starts.
        request.passLumoSettings = true;
        request.input = input ? platform::ChildInput::Pipe : platform::ChildInput::Null;
        request.output = platform::ChildOutput::Pipe;
        auto child = platform::ChildProcess::Start(request);
        ProgramRun run;
        if (child == nullptr) {
            ADD_FAILURE() << "lumoctl did not start";
            return run;
        }
        if (input) {
            child->Write(*input);
            child->CloseInput();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) {
                child->Terminate();
                ADD_FAILURE() << "lumoctl did not end";
                break;
            }
            if (child->Read(run.output, 4096, left) != platform::ChildProcess::ReadStatus::Data)
                break;
        }
        run.exitCode = child->Wait();
        std::istringstream in(run.output);
        for (std::string line; std::getline(in, line);) run.lines.push_back(line);
        return run;
    }

    // Runs lumoctl with these arguments at a terminal of its own (standard input, output and
    // error), types `typed` once `prompt` has shown, and reads until it ends.
    TerminalRun RunAtTerminal(const std::vector<std::string>& arguments, const std::string& prompt,
                              const std::string& typed) {
        TerminalRun run;
        int terminal = -1;
        int side = -1;
        if (::openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no terminal";
            return run;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, side, fd);
        posix_spawn_file_actions_addclose(&actions, terminal);
        const std::string program = (adb_.Path() / "lumoctl").string();
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int started =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(side);
        if (started != 0) {
            ::close(terminal);
            ADD_FAILURE() << "lumoctl did not start";
            return run;
        }
        // Everything the terminal shows, read until `done` holds or the program has gone.
        const auto readUntil = [&](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                pollfd entry{terminal, POLLIN, 0};
                if (::poll(&entry, 1, 200) <= 0) continue;
                char buffer[256];
                const ssize_t got = ::read(terminal, buffer, sizeof buffer);
                if (got <= 0) return;  // the program closed its side
                run.shown.append(buffer, static_cast<size_t>(got));
            }
        };
        readUntil([&] { return run.shown.find(prompt) != std::string::npos; });
        EXPECT_NE(run.shown.find(prompt), std::string::npos) << run.shown;
        if (::write(terminal, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
            ADD_FAILURE() << "could not type";
        readUntil([] { return false; });
        ::close(terminal);
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
        return run;
    }

    // The JSON lines of a run, one object each.
    static std::vector<Json::Value> JsonLines(const ProgramRun& run) {
        std::vector<Json::Value> objects;
        for (const std::string& line : run.lines) {
            if (!line.empty() && line.front() == '{') objects.push_back(ParseObject(line));
        }
        return objects;
    }

    test::FakeAdbFolder adb_;
    std::vector<Headset> headsets_;

  private:
    void ListUsb() {
        std::string listing = "List of devices attached\n";
        for (const auto& line : usbLines_) listing += line.second;
        adb_.ListDevices(listing + "\n");
    }

    test::TempDir config_;
    std::optional<std::string> savedConfig_;
    std::vector<std::pair<std::string, std::string>> usbLines_;  // path, adb's line
    std::map<std::string, uint16_t> ports_;
    std::map<std::string, std::string> wifiAddresses_;
};

}  // namespace test
}  // namespace lumo
