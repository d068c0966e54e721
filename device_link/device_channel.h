#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tcp_socket.h"
#include "platform/translatable.h"

namespace lumo::device_link {

// Outcome of one request/reply exchange with the headset's control service.
enum class ExchangeStatus {
    Replied,        // a reply arrived and is a JSON object
    Unparsable,     // bytes arrived, but not one JSON object within the capacity
    NoReply,        // nothing could be sent, or the peer closed or fell silent
    ConnectFailed,  // the connection was refused or timed out (a message was shown)
    SocketFailed,   // no socket could be created (a message was shown)
    StartupFailed,  // the network layer could not start (nothing shown)
};

const char* ToString(ExchangeStatus status);

// Whether the exchange found nobody answering on the forwarded port (refused, or adb's forward
// closed the connection because the service behind it is gone).
inline bool ServiceUnreachable(ExchangeStatus status) {
    return status == ExchangeStatus::ConnectFailed || status == ExchangeStatus::NoReply;
}

// The window that owns the channel's failure messages. The channel calls it on the calling
// thread; the implementation decides how to reach the screen.
class ChannelOwner {
  public:
    virtual ~ChannelOwner() = default;
    virtual void ShowChannelMessage(const std::string& text, const std::string& caption) = 0;
};

inline constexpr uint16_t kDefaultDevicePort = 12580;

// Where the forwarded service listens and how long each step may take. `receiveTimeout`
// bounds a whole reply: a peer that neither completes a reply nor closes ends the exchange
// after it, however it dribbles its bytes.
struct ChannelSettings {
    std::string host = "127.0.0.1";
    uint16_t port = kDefaultDevicePort;
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds sendTimeout{5000};
    std::chrono::milliseconds receiveTimeout{10000};
    // Once set, a wait for the reply ends within a tenth of a second as if it had timed out
    // (whoever waits is shutting down); null: only the time-out ends it.
    const std::atomic<bool>* cancel = nullptr;
};

// One connection to the headset's control service. Every request opens its own connection;
// nothing survives Close(). Not thread-safe: use one object per thread.
//
// Replies are framed by their JSON text, not by receive calls: Receive() keeps reading until
// one complete value has arrived (the service's replies may arrive in pieces) and keeps any
// bytes after it for the next Receive() on the same connection.
class DeviceChannel {
  public:
    explicit DeviceChannel(ChannelSettings settings = {});
    ~DeviceChannel();
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;

    // Connects. On failure `failure` (if given) receives SocketFailed or ConnectFailed, the
    // matching message has been shown through `owner` (if given) and nothing stays open.
    bool Open(ChannelOwner* owner, ExchangeStatus* failure = nullptr);
    // Sends the request in its wire form. False means NoReply.
    bool Send(const Json::Value& request);
    // Reads the next reply of at most `capacity` bytes: Replied (with `reply` set),
    // Unparsable or NoReply. May be called again for the next reply block.
    ExchangeStatus Receive(size_t capacity, Json::Value& reply);
    void Close();

    // Open, Send, Receive, Close, stopping at the first failure; always closes what it opened.
    ExchangeStatus Exchange(ChannelOwner* owner, const Json::Value& request, size_t capacity,
                            Json::Value& reply);

    const ChannelSettings& Settings() const { return settings_; }

  private:
    ChannelSettings settings_;
    platform::TcpClientSocket socket_;
    std::string pending_;
    bool afterReply_ = false;  // a reply was taken on this connection
};

// The failure messages and their caption, as the user sees them.
inline constexpr const char* kChannelMessageCaption = "Pellan";
inline constexpr const char* kSocketFailedMessage =
    LUMO_TRANSLATE_NOOP("DeviceChannel", "创建socket失败！");
std::string ConnectFailedMessage(int winsockError);

}  // namespace lumo::device_link
