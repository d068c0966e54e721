// lumo-headset-sim as a script drives it: its Wi-Fi side and its USB cable follow the control
// file, and each change is acknowledged on standard output once it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "device_link/device_channel.h"
#include "device_link/message_index.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "tests/support/loopback_address.h"
#include "tests/support/temp_dir.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;

// Tells only whether something accepts a connection; nothing is sent. A socket that cannot be
// created counts as not reachable.
bool Reachable(const std::string& address, uint16_t port) {
    platform::TcpClientSocket socket;
    return socket.Create() && socket.Connect(address, port, 5s);
}

// Owns one running simulator and the output read from it so far. Start has to succeed before the
// other calls, since they use the child process and the port it reported.
class SimulatorProgram {
  public:
    // Starts the program on `address`; false when it could not listen there.
    bool Start(const std::string& address, const std::string& control) {
        platform::SpawnRequest request;
        request.program = std::string(LUMO_BIN_DIR) + "/lumo-headset-sim";
        request.argv = {request.program, "--port",    "0",     "--wifi-address",
                        address,         "--control", control, "--quiet"};
        // The program gets no standard input, so the control file is the only way the test steers
        // it. Its output is piped because WaitFor reads the acknowledgements there.
        request.input = platform::ChildInput::Null;
        request.output = platform::ChildOutput::Pipe;
        child_ = platform::ChildProcess::Start(request);
        if (child_ == nullptr || !WaitFor("listening on 127.0.0.1:")) return false;
        const size_t at = shown_.find("127.0.0.1:") + 10;
        port_ = static_cast<uint16_t>(std::stoi(shown_.substr(at)));
        return true;
    }
    // Waits after asking it to end, so the process is gone before the test goes on. After a failed
    // spawn there is no child to end.
    ~SimulatorProgram() {
        if (child_ != nullptr) {
            child_->Terminate();
            child_->Wait();
        }
    }

    // Reads its output until `text` has shown (after what was already read); false when it
    // ended or took too long.
    bool WaitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (shown_.find(text, read_) == std::string::npos) {
            // Rounded up, so that a last 0.4 ms becomes a wait of 1 ms instead of 0, which would
            // count as expired. The deadline covers the whole call, however many reads it takes.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms ||
                child_->Read(shown_, 4096, left) != platform::ChildProcess::ReadStatus::Data)
                return false;
        }
        // Moves past the match, so that a later wait cannot be met by an old line. The first and
        // last steps below expect the very same acknowledgement, and without this the last would
        // succeed at once.
        read_ = shown_.find(text, read_) + text.size();
        return true;
    }

    // Sends a real system information request over a new channel on each call, so no connection
    // from before a change is used again. Only a full reply counts; its content is not looked at.
    bool ServiceAnswers() const {
        device_link::ChannelSettings settings;
        settings.port = port_;
        device_link::DeviceChannel channel(settings);
        Json::Value reply;
        return channel.Exchange(nullptr, device_link::MakeRequest(device_link::kSystemInfo),
                                device_link::kSystemInfo.capacity,
                                reply) == device_link::ExchangeStatus::Replied;
    }

  private:
    std::unique_ptr<platform::ChildProcess> child_;
    std::string shown_;
    size_t read_ = 0;
    uint16_t port_ = 0;
};

TEST(HeadsetSimulatorProgram, TheControlFileMovesTheCableAndTheWifiSide) {
    // Declared before the program, so it is destroyed after it and the control file's folder
    // outlasts the process that follows it.
    const test::TempDir dir;
    const std::string control = (dir.Path() / "control").string();
    std::unique_ptr<SimulatorProgram> program;
    const std::string address = test::OnFreeLoopbackAddress([&](const std::string& candidate) {
        // Replacing the pointer ends the program of a candidate that failed before the next one is
        // started.
        program = std::make_unique<SimulatorProgram>();
        return program->Start(candidate, control);
    });
    ASSERT_FALSE(address.empty());
    EXPECT_TRUE(Reachable(address, 5555));
    EXPECT_TRUE(program->ServiceAnswers());

    struct Step {
        const char* lines;
        bool moved;  // written elsewhere and moved into place, else written in place
        std::string acknowledged;
        bool wifi;
        bool answers;
    };
    // A line changes only the side it names: "usb detached" leaves the Wi-Fi down from the step
    // before. The service is expected to answer while either side is up, so the second step, with
    // both down, is the only one where it must not.
    const Step steps[] = {
        {"wifi down\n", false, "state: usb attached, wifi down\n", false, true},
        {"usb detached\n", false, "state: usb detached, wifi down\n", false, false},
        {"wifi up\n", true, "state: usb detached, wifi up " + address + ":5555\n", true, true},
        {"usb attached\nwifi down\n", true, "state: usb attached, wifi down\n", false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.lines);
        if (step.moved) {
            test::WriteFile(dir.Path() / "control.new", step.lines);
            // A rename puts a different file under the name, while the other branch rewrites the
            // existing one. The program has to notice both.
            std::filesystem::rename(dir.Path() / "control.new", control);
        } else {
            test::WriteFile(control, step.lines);
        }
        // The checks below hold only once the change is acknowledged; probing earlier could still
        // meet the old state.
        ASSERT_TRUE(program->WaitFor(step.acknowledged));
        EXPECT_EQ(Reachable(address, 5555), step.wifi);
        EXPECT_EQ(program->ServiceAnswers(), step.answers);
    }
}

}  // namespace
}  // namespace lumo
