#include "device_link/adb_server_socket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/tcp_socket.h"

namespace lumo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kDefaultServerPort = 5037;
constexpr size_t kLongestSerial = 255;
// How often a cancel is looked at while the server is waited for.
constexpr std::chrono::milliseconds kCancelSlice{100};
// The platform reports a connect that found nobody by WinSock's number for a time-out.
constexpr int kConnectTimedOut = 10060;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetterOrDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "40217": the local port a forward to tcp:0 brings back.
bool IsPortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), IsDigit))
        return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

// "unauthorized", "offline", "no permissions": a device state worth repeating to the user.
bool IsStateWord(const std::string& text) {
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return IsLetterOrDigit(c) || c == ' ' || c == '-' || c == '_';
    });
}

int HexDigit(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A request as adb's host protocol frames it: its length in four hex digits, then its text.
std::string Framed(const std::string& request) {
    char length[8];
    std::snprintf(length, sizeof length, "%04zx", request.size());
    return length + request;
}

AdbServerAnswer Answer(AdbServerAnswer::Outcome outcome, std::string text) {
    AdbServerAnswer answer;
    answer.outcome = outcome;
    answer.text = std::move(text);
    return answer;
}

// One request on one connection of its own, every wait bounded by the request's deadline.
class Conversation {
  public:
    Conversation(Clock::time_point deadline, const std::atomic<bool>* cancel)
        : deadline_(deadline), cancel_(cancel) {}

    enum class Opened { Yes, NoServer, Failed };

    Opened Open(uint16_t port) {
        if (Cancelled()) return Opened::Failed;
        if (!socket_.Create()) {
            why_ = "no connection can be made to the adb server";
            return Opened::NoServer;
        }
        const std::chrono::milliseconds left = Left();
        if (left <= std::chrono::milliseconds(0)) {
            why_ = "the adb server did not answer in time";
            return Opened::Failed;
        }
        if (socket_.Connect("127.0.0.1", port, left)) return Opened::Yes;
        // Something holds the port but does not take the connection: the tool would wait for it
        // just the same.
        if (socket_.LastError() == kConnectTimedOut) {
            why_ = "the adb server did not take the connection in time";
            return Opened::Failed;
        }
        why_ = "no adb server listens on port " + std::to_string(port);
        return Opened::NoServer;
    }

    bool Send(const std::string& request) {
        if (Cancelled()) return false;
        if (socket_.SendAll(Framed(request), std::max(Left(), std::chrono::milliseconds(1))))
            return true;
        why_ = "the adb server did not take the request";
        return false;
    }

    // Reads until a whole answer has come; false (and Why()) when none comes in time. What is
    // kept stays within the longest answer (0xFFFF bytes of text and 12 before them) and one
    // read, since the reading completes or turns odd by then.
    bool ReadAnswer(int okays, bool bringsText, AdbServerReading& reading) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            reading = ReadAdbServerAnswer(buffer, okays, bringsText);
            if (reading.state == AdbServerReading::State::Complete) return true;
            if (reading.state == AdbServerReading::State::Odd) {
                why_ = "the adb server's answer is not in adb's protocol";
                return false;
            }
            if (Cancelled()) return false;
            std::chrono::milliseconds wait = Left();
            if (wait <= std::chrono::milliseconds(0)) {
                why_ = "the adb server did not answer in time";
                return false;
            }
            if (cancel_ != nullptr) wait = std::min(wait, kCancelSlice);
            size_t got = 0;
            switch (socket_.Receive(chunk, sizeof chunk, got, wait)) {
                case platform::TcpClientSocket::ReceiveResult::Data:
                    buffer.append(chunk, got);
                    break;
                case platform::TcpClientSocket::ReceiveResult::TimedOut:
                    break;
                case platform::TcpClientSocket::ReceiveResult::Closed:
                    why_ = "the adb server ended the connection before its answer was complete";
                    return false;
                case platform::TcpClientSocket::ReceiveResult::Failed:
                    why_ = "the connection to the adb server failed";
                    return false;
            }
        }
    }

    const std::string& Why() const { return why_; }

  private:
    std::chrono::milliseconds Left() const {
        return std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    }
    bool Cancelled() {
        if (cancel_ == nullptr || !cancel_->load()) return false;
        why_ = "the request to the adb server was cancelled";
        return true;
    }

    Clock::time_point deadline_;
    const std::atomic<bool>* cancel_;
    platform::TcpClientSocket socket_;
    std::string why_;
};

// One request on a connection of its own.
AdbServerAnswer Exchange(uint16_t port, Clock::time_point deadline, const std::atomic<bool>* cancel,
                         const std::string& request, int okays, bool bringsText) {
    using Outcome = AdbServerAnswer::Outcome;
    Conversation talk(deadline, cancel);
    switch (talk.Open(port)) {
        case Conversation::Opened::Yes:
            break;
        case Conversation::Opened::NoServer:
            return Answer(Outcome::NotSent, talk.Why());
        case Conversation::Opened::Failed:
            return Answer(Outcome::Broken, talk.Why());
    }
    AdbServerReading reading;
    if (!talk.Send(request) || !talk.ReadAnswer(okays, bringsText, reading))
        return Answer(Outcome::Broken, talk.Why());
    return reading.answer;
}

}  // namespace

AdbServerReading ReadAdbServerAnswer(std::string_view bytes, int okays, bool bringsText) {
    AdbServerReading reading;
    size_t at = 0;
    // The length-prefixed text at `at`, which completes the answer.
    const auto lastText = [&](AdbServerAnswer::Outcome outcome) {
        if (bytes.size() < at + 4) return reading;
        size_t length = 0;
        for (const char c : bytes.substr(at, 4)) {
            const int digit = HexDigit(c);
            if (digit < 0) {
                reading.state = AdbServerReading::State::Odd;
                return reading;
            }
            length = length * 16 + static_cast<size_t>(digit);
        }
        if (bytes.size() < at + 4 + length) return reading;
        reading.state = AdbServerReading::State::Complete;
        reading.answer = Answer(outcome, std::string(bytes.substr(at + 4, length)));
        reading.end = at + 4 + length;
        return reading;
    };
    for (int i = 0; i < okays; ++i, at += 4) {
        if (bytes.size() < at + 4) return reading;
        const std::string_view status = bytes.substr(at, 4);
        if (status == "FAIL") {
            at += 4;
            return lastText(AdbServerAnswer::Outcome::Refused);
        }
        if (status != "OKAY") {
            reading.state = AdbServerReading::State::Odd;
            return reading;
        }
    }
    if (bringsText) return lastText(AdbServerAnswer::Outcome::Done);
    reading.state = AdbServerReading::State::Complete;
    reading.answer = Answer(AdbServerAnswer::Outcome::Done, {});
    reading.end = at;
    return reading;
}

uint16_t AdbServerPortFrom(const char* value) {
    if (value == nullptr) return kDefaultServerPort;
    const std::string text(value);
    return IsPortNumber(text) ? static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10))
                              : kDefaultServerPort;
}

std::optional<uint16_t> LocalAdbServerPort() {
    for (const char* elsewhere : {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS"}) {
        const char* value = std::getenv(elsewhere);
        if (value != nullptr && *value != '\0') return std::nullopt;
    }
    return AdbServerPortFrom(std::getenv("ANDROID_ADB_SERVER_PORT"));
}

bool IsSafeAdbSerial(std::string_view serial) {
    return !serial.empty() && serial.size() <= kLongestSerial &&
           std::all_of(serial.begin(), serial.end(), [](char c) {
               return IsLetterOrDigit(c) || c == ':' || c == '.' || c == '_' || c == '-';
           });
}

AdbServerSocket::AdbServerSocket(uint16_t port, std::chrono::milliseconds limit)
    : port_(port), limit_(limit) {}

AdbServerAnswer AdbServerSocket::ForwardAnyPort(std::string_view serial,
                                                uint16_t remotePort) const {
    return Ask(serial, "forward:tcp:0;tcp:" + std::to_string(remotePort), true);
}

AdbServerAnswer AdbServerSocket::RemoveForward(std::string_view serial, uint16_t localPort) const {
    return Ask(serial, "killforward:tcp:" + std::to_string(localPort), false);
}

AdbServerAnswer AdbServerSocket::Ask(std::string_view serial, const std::string& service,
                                     bool bringsPort) const {
    using Outcome = AdbServerAnswer::Outcome;
    // The serial comes from adb's listing or the user: it must not be able to add to the request.
    if (!IsSafeAdbSerial(serial))
        return Answer(Outcome::NotSent, "the serial is not sent to the adb server as it is");
    const Clock::time_point deadline = Clock::now() + limit_;
    // The server reads a serial that starts with "usb:" up to the service, colons and all.
    const std::string prefix = "host-serial:" + std::string(serial) + ":";
    AdbServerAnswer answer = Exchange(port_, deadline, cancel_, prefix + service, 2, bringsPort);
    if (answer.outcome == Outcome::Done && bringsPort && !IsPortNumber(answer.text)) {
        return Answer(Outcome::Broken, "the adb server's answer holds no port number");
    }
    if (answer.outcome == Outcome::Refused && answer.text.empty()) {
        // Some servers refuse a forward for a device they cannot use without a word; the
        // device's state, asked within the same limit, tells the user what the tool would.
        const AdbServerAnswer state =
            Exchange(port_, deadline, cancel_, prefix + "get-state", 1, true);
        if (state.outcome == Outcome::Refused && !state.text.empty()) {
            answer.text = state.text;
        } else if (state.outcome == Outcome::Done && IsStateWord(state.text)) {
            answer.text = "the adb server refused; the device is " + state.text;
        } else {
            answer.text = "the adb server refused without saying why";
        }
    }
    return answer;
}

}  // namespace lumo
