#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_listener.h"
#include "tools/headset_sim/headset_state.h"

namespace lumo::sim {

// Misbehaviours the simulated service can be switched to, for testing the client's
// handling of a difficult peer. A fault applies to every reply until it is changed.
enum class Fault {
    None,
    Pieces,             // each reply block arrives in three parts with pauses in between
    Delay,              // replies come after the configured delay
    CloseWithoutReply,  // the connection is closed as soon as the request has arrived
    Silence,            // no reply; the connection stays open until the client gives up
    NotJson,            // the reply is not JSON at all
    NotObject,          // the reply is a JSON array
    BareNumber,         // the reply is a bare JSON number
    WrongId,            // "id" is off by one
    WrongCmd,           // "cmd" is off by one
    ExactCapacity,      // the first reply block is padded to exactly the request's capacity
    Oversize,           // the first reply block is padded beyond the request's capacity
    TwoObjects,         // the first reply block is followed by a second object in one write
};

const char* ToString(Fault fault);
bool ParseFault(const std::string& name, Fault& fault);

// A simulated headset control service on 127.0.0.1. Each connection carries one request;
// its reply blocks are sent and the connection is closed, as the real service does.
class HeadsetSimulator {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds since 1970

    explicit HeadsetSimulator(HeadsetState state = HeadsetState::Typical());
    ~HeadsetSimulator();
    HeadsetSimulator(const HeadsetSimulator&) = delete;
    HeadsetSimulator& operator=(const HeadsetSimulator&) = delete;

    // Listens on `port` (0: any free port). False if the port cannot be taken. Stop also
    // stops the Wi-Fi side.
    bool Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return listener_.Port(); }

    // The headset's adb daemon on TCP, as after "adb tcpip": listens on `host`:`port` (any
    // address of 127/8, which is all this machine's) and closes whatever connects, which is
    // enough for adb's stand-in to find the headset reachable. False if the address cannot
    // be taken (the side is then down).
    bool StartWifiSide(const std::string& host, uint16_t port = kWifiAdbPort);
    // The headset left the network: connections to its address are refused from now on.
    void StopWifiSide();
    bool WifiSideUp() const;
    // The USB cable: in until told otherwise. While it is out and the Wi-Fi side is down, no
    // transport reaches the control service: it closes every connection at once, unread.
    void SetUsbAttached(bool attached);
    bool UsbAttached() const { return usbAttached_; }
    static constexpr uint16_t kWifiAdbPort = 5555;

    void SetFault(Fault fault, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Tests script exact replies: for a request the script answers, its blocks (raw text,
    // JSON or not) are sent instead of the service's own answer.
    using ReplyScript =
        std::function<std::optional<std::vector<std::string>>(const Json::Value& request)>;
    void SetReplyScript(ReplyScript script);
    void SetClock(Clock clock);
    // Reports each request ("id"/"cmd" and members, passwords masked) to this sink.
    void SetLog(std::function<void(const std::string&)> log);

    HeadsetState State() const;
    void SetState(const HeadsetState& state);

    // Every byte each connection carried to the service, one entry per request in arrival
    // order. Bytes after the request are added when the connection ends.
    std::vector<std::string> Requests() const;
    size_t ConnectionCount() const;
    // Waits until `count` connections have been served to their end.
    bool WaitForClosedConnections(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until `count` requests have arrived or the deadline passes.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  private:
    void AcceptLoop();
    void Serve(platform::TcpClientSocket connection);
    struct Served {
        std::optional<size_t> index;  // the request's record, if one was made
        bool holdOpen = false;        // keep the connection until the client closes it
    };
    // Reads and answers the request.
    Served ServeRequest(platform::TcpClientSocket& connection);
    std::vector<std::string> ReplyBlocks(const Json::Value& request, Fault fault);
    void SendBlock(platform::TcpClientSocket& connection, const std::string& block, Fault fault);

    platform::TcpListener listener_;
    std::thread acceptThread_;

    // The Wi-Fi side: its own listener and thread, started and stopped under wifiMutex_.
    mutable std::mutex wifiMutex_;
    platform::TcpListener wifiListener_;
    std::thread wifiThread_;
    std::atomic<bool> wifiStopping_{false};
    std::atomic<bool> wifiUp_{false};
    std::atomic<bool> usbAttached_{true};
    struct ConnectionThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads of connections that have ended, so that a long run keeps no more
    // threads than it has open connections.
    void JoinEndedConnections();
    std::vector<ConnectionThread> connectionThreads_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    HeadsetState state_;
    ReplyScript replyScript_;
    Fault fault_ = Fault::None;
    std::chrono::milliseconds delay_{0};
    Clock clock_;
    std::function<void(const std::string&)> log_;
    std::vector<std::string> requests_;
    size_t connections_ = 0;
    size_t closedConnections_ = 0;
};

// A request as a log line, with every password replaced by "***".
std::string DescribeRequest(const Json::Value& request);

}  // namespace lumo::sim
