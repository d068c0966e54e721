/*
 * Carries one JSON request and its reply over a TCP connection. Exchange is the whole round trip:
 * Open connects, Send writes the request as text, Receive cuts one JSON value out of the byte
 * stream, and Close ends the connection. Bytes read but not yet consumed wait in pending_ between
 * Receive calls. Failures come back as an ExchangeStatus, and those of Open are also shown to the
 * owner.
 */
#include "client/device_link/device_channel.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "client/device_link/json_wire.h"

namespace lumo::device_link {

const char* ToString(ExchangeStatus status) {
    switch (status) {
        case ExchangeStatus::Replied: return "Replied";
        case ExchangeStatus::Unparsable: return "Unparsable";
        case ExchangeStatus::NoReply: return "NoReply";
        case ExchangeStatus::ConnectFailed: return "ConnectFailed";
        case ExchangeStatus::SocketFailed: return "SocketFailed";
        case ExchangeStatus::StartupFailed: return "StartupFailed";
    }
    return "?";
}

std::string ConnectFailedMessage(int winsockError) {
    return "Connect server failed with error " + std::to_string(winsockError);
}

DeviceChannel::DeviceChannel(ChannelSettings settings) : settings_(std::move(settings)) {}

DeviceChannel::~DeviceChannel() { Close(); }

// Closes first, so that leftover bytes of an earlier connection cannot pass for a new reply. Both
// pointers may be null; `failure` is written only when the result is false.
bool DeviceChannel::Open(ChannelOwner* owner, ExchangeStatus* failure) {
    Close();
    auto fail = [&](ExchangeStatus status, const std::string& message) {
        socket_.Close();
        if (failure != nullptr) *failure = status;
        if (owner != nullptr) owner->ShowChannelMessage(message, kChannelMessageCaption);
        return false;
    };
    if (!socket_.Create()) return fail(ExchangeStatus::SocketFailed, kSocketFailedMessage);
    if (!socket_.Connect(settings_.host, settings_.port, settings_.connectTimeout)) {
        // The error number is read before `fail` closes the socket, as arguments are evaluated
        // first.
        return fail(ExchangeStatus::ConnectFailed, ConnectFailedMessage(socket_.LastError()));
    }
    return true;
}

bool DeviceChannel::Send(const Json::Value& request) {
    return socket_.SendAll(ToWireText(request), settings_.sendTimeout);
}

ExchangeStatus DeviceChannel::Receive(size_t capacity, Json::Value& reply) {
    if (capacity == 0) return ExchangeStatus::NoReply;
    // Hands the first `length` pending bytes to the parser and drops them from the stream.
    auto take = [&](size_t length) {
        const std::string text = pending_.substr(0, length);
        pending_.erase(0, length);
        Json::Value parsed;
        // A bare number or an array parses but is no reply: only an object counts.
        if (!ParseJson(text, parsed) || !parsed.isObject()) return ExchangeStatus::Unparsable;
        reply = std::move(parsed);
        return ExchangeStatus::Replied;
    };
    std::vector<char> chunk;
    for (;;) {
        // An earlier call with a larger capacity may have left more than this one may look at.
        const std::string_view window(pending_.data(), std::min(pending_.size(), capacity));
        const JsonFrame frame = FindJsonValue(window);
        if (frame.state == JsonFrame::State::Complete) return take(frame.end);
        if (frame.state == JsonFrame::State::NotAValue) {
            take(window.size());
            return ExchangeStatus::Unparsable;
        }
        if (pending_.size() >= capacity) {
            // Longer than the block may be: what is left of it is not a reply of its own.
            pending_.clear();
            return ExchangeStatus::Unparsable;
        }
        // Asks only for the room left: with a capacity of 1024 and 1000 bytes pending, at most 24.
        chunk.resize(capacity - pending_.size());
        size_t received = 0;
        const auto result =
            socket_.Receive(chunk.data(), chunk.size(), received, settings_.receiveTimeout);
        if (result != platform::TcpClientSocket::ReceiveResult::Data) {
            // Silence before the first byte is NoReply; a value broken off midway is Unparsable.
            if (pending_.empty()) return ExchangeStatus::NoReply;
            pending_.clear();
            return ExchangeStatus::Unparsable;
        }
        pending_.append(chunk.data(), received);
    }
}

void DeviceChannel::Close() {
    socket_.Close();
    pending_.clear();
}

ExchangeStatus DeviceChannel::Exchange(ChannelOwner* owner, const Json::Value& request,
                                       size_t capacity, Json::Value& reply) {
    ExchangeStatus failure = ExchangeStatus::NoReply;
    if (!Open(owner, &failure)) return failure;
    ExchangeStatus status = ExchangeStatus::NoReply;
    // A request that could not be sent also ends as NoReply.
    if (Send(request)) status = Receive(capacity, reply);
    Close();
    return status;
}

}  // namespace lumo::device_link
