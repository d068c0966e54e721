#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_listener.h"

namespace lumo::test {

// A loopback port where nothing listens: a connection to it is refused at once. The port stays
// bound (never listening) for the object's life, so no other program takes it meanwhile.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// adb's server, as far as Lumo talks to it directly: a real listening socket on 127.0.0.1 that
// records every request it gets and answers forwards, their removal and a device's state the
// way adb's server does, for the USB paths it is given. Requests are served one after another
// on a thread of its own until the object goes.
class FakeAdbServer {
  public:
    FakeAdbServer();
    ~FakeAdbServer();
    FakeAdbServer(const FakeAdbServer&) = delete;
    FakeAdbServer& operator=(const FakeAdbServer&) = delete;

    uint16_t Port() const { return listener_.Port(); }

    // "forward:tcp:0;…" for one of these paths answers its port; "killforward" and "get-state"
    // succeed for them. For any other path the forward is refused without a message (as adb's
    // server of Debian 12 does) and "get-state" says "device '<path>' not found".
    void SetForwardPorts(const std::map<std::string, uint16_t>& ports);
    // Forward and removal for `path` are refused with `message` (in place of the first OKAY, or
    // of the second when `afterOkay`); its "get-state" answers `state`.
    void Refuse(const std::string& path, const std::string& message, bool afterOkay = false,
                const std::string& state = "device");
    // From now on every request is answered by `bytes` alone, whatever it asked; then the
    // connection is closed, or held open without another byte (`thenClose` false) until the
    // server goes.
    void AnswerRaw(const std::string& bytes, bool thenClose);
    // Called on the server's thread with each request as soon as it has arrived, before it is
    // answered.
    void OnRequest(std::function<void(const std::string&)> seen);

    // Every request received so far, byte for byte as it came (length prefix included).
    std::vector<std::string> Requests() const;

  private:
    struct Refusal {
        std::string message;
        bool afterOkay = false;
        std::string state;
    };

    void Serve();
    std::string AnswerTo(const std::string& request);

    platform::TcpListener listener_;
    mutable std::mutex mutex_;
    std::map<std::string, uint16_t> ports_;
    std::map<std::string, Refusal> refusals_;
    std::optional<std::pair<std::string, bool>> raw_;
    std::function<void(const std::string&)> seen_;
    std::vector<std::string> requests_;
    std::vector<platform::TcpClientSocket> held_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace lumo::test
