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
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device_link/json_wire.h"
#include "platform/process.h"
#include "tests/support/fake_tool.h"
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
    }

    // Headsets at these USB paths, listed by adb in this order, each in state "device" unless
    // `states` says otherwise.
    void Attach(const std::vector<std::string>& usbPaths,
                const std::map<std::string, std::string>& states = {}) {
        std::string listing = "List of devices attached\n";
        std::map<std::string, uint16_t> ports;
        int transport = 1;
        for (const std::string& path : usbPaths) {
            Headset headset{path, std::make_unique<sim::HeadsetSimulator>()};
            sim::HeadsetState state = sim::HeadsetState::Typical();
            state.module = "Lumo VR One " + path;
            state.system = "LUMO_OS_1.4." + std::to_string(transport);
            state.sdk = 24 + transport;
            headset.sim->SetState(state);
            ASSERT_TRUE(headset.sim->Start(0));
            ports[path] = headset.sim->Port();
            const auto state_ = states.find(path);
            listing += "0123456789ABCDEF       " +
                       (state_ == states.end() ? std::string("device") : state_->second) + " " +
                       path + " product:lumo model:Lumo_VR device:lumo transport_id:" +
                       std::to_string(transport++) + "\n";
            headsets_.push_back(std::move(headset));
        }
        adb_.ListDevices(listing + "\n");
        adb_.SetForwardPorts(ports);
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
};

}  // namespace test
}  // namespace lumo
