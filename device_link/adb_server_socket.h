#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

// The adb server's port as adb's tools choose it: ANDROID_ADB_SERVER_PORT when it holds a
// port number (digits only, 1..65535), else 5037. `value` may be null (not set).
uint16_t AdbServerPortFrom(const char* value);

// The loopback port of the adb server this process's adb tool would use; nothing when the
// environment sends adb's tools to a server elsewhere (ADB_SERVER_SOCKET or
// ANDROID_ADB_SERVER_ADDRESS set), which only the tool itself knows how to reach.
std::optional<uint16_t> LocalAdbServerPort();

// Whether `serial` can be written into a request of adb's host protocol as it stands: 1 to 255
// letters, digits and ":._-". Anything else (';', a line end, a blank) is left to the adb tool.
bool IsSafeAdbSerial(std::string_view serial);

// What the adb server said to one request.
struct AdbServerAnswer {
    enum class Outcome {
        NotSent,  // no server was reached (none listens), or the serial is not safe to send: the
                  // adb tool has to do it
        Done,     // the server did it; `text` holds the forward's local port ("40217"), empty
                  // for a removal
        Refused,  // the server answered FAIL; `text` holds its message
        Broken,   // the server did not answer within the limit, not in its protocol, or the
                  // request was cancelled; `text` says which
    };
    Outcome outcome = Outcome::NotSent;
    std::string text;
};

// What the bytes an adb server has sent so far amount to, for a request it answers with
// `okays` status words ("OKAY"; a "FAIL" in place of any of them brings the server's message)
// and then, when `bringsText`, one length-prefixed text. Pure; bytes after the answer are left.
struct AdbServerReading {
    enum class State {
        Incomplete,  // more is needed; never once the longest possible answer has arrived
        Complete,    // `answer` is Done or Refused, and took the first `end` bytes
        Odd,         // not adb's protocol
    };
    State state = State::Incomplete;
    AdbServerAnswer answer;
    size_t end = 0;
};
AdbServerReading ReadAdbServerAnswer(std::string_view bytes, int okays, bool bringsText);

// Asks the running adb server on 127.0.0.1:<port> directly, in adb's host protocol, for the
// port forwards that lumoctl makes by the dozen: a connection costs far less than starting
// the adb tool. One connection per request, closed with it. Each request (its connect, its
// writes and all of its reads) ends within `limit`; a length field holds at most 0xFFFF bytes.
// Thread-safe: the object holds no connection.
class AdbServerSocket {
  public:
    static constexpr std::chrono::milliseconds kRequestLimit{5000};

    explicit AdbServerSocket(uint16_t port, std::chrono::milliseconds limit = kRequestLimit);

    // Once `cancel` is set, a request in progress ends within a tenth of a second as Broken
    // (the caller keeps the flag alive as long as this object).
    void SetCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }

    // "host-serial:<serial>:forward:tcp:0;tcp:<remotePort>": Done with the local port the
    // server chose.
    AdbServerAnswer ForwardAnyPort(std::string_view serial, uint16_t remotePort) const;
    // "host-serial:<serial>:killforward:tcp:<localPort>".
    AdbServerAnswer RemoveForward(std::string_view serial, uint16_t localPort) const;

  private:
    AdbServerAnswer Ask(std::string_view serial, const std::string& service, bool bringsPort) const;

    uint16_t port_;
    std::chrono::milliseconds limit_;
    const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace lumo
