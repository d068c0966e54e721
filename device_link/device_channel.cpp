#include "device_link/device_channel.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "device_link/json_wire.h"

namespace lumo::device_link {

namespace {

// How soon a set cancel flag ends a wait for a reply.
constexpr std::chrono::milliseconds kCancelSlice{100};

bool IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

const char* ToString(ExchangeStatus status) {
    switch (status) {
        case ExchangeStatus::Replied:
            return "Replied";
        case ExchangeStatus::Unparsable:
            return "Unparsable";
        case ExchangeStatus::NoReply:
            return "NoReply";
        case ExchangeStatus::ConnectFailed:
            return "ConnectFailed";
        case ExchangeStatus::SocketFailed:
            return "SocketFailed";
        case ExchangeStatus::StartupFailed:
            return "StartupFailed";
    }
    return "?";
}

std::string ConnectFailedMessage(int winsockError) {
    return "Connect server failed with error " + std::to_string(winsockError);
}

DeviceChannel::DeviceChannel(ChannelSettings settings) : settings_(std::move(settings)) {}

DeviceChannel::~DeviceChannel() {
    Close();
}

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
        if (!ParseJson(text, parsed) || !parsed.isObject()) return ExchangeStatus::Unparsable;
        reply = std::move(parsed);
        afterReply_ = true;
        return ExchangeStatus::Replied;
    };
    // The time-out bounds the whole reply, not each read: a peer that sends a byte now and
    // then must not keep the caller for ever.
    const auto deadline = std::chrono::steady_clock::now() + settings_.receiveTimeout;
    std::vector<char> chunk;
    for (;;) {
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
        chunk.resize(capacity - pending_.size());
        size_t received = 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const bool cancelled = settings_.cancel != nullptr && settings_.cancel->load();
        // With a cancel flag the wait goes in slices, the flag looked at between them.
        const auto wait = settings_.cancel != nullptr ? std::min(left, kCancelSlice) : left;
        const auto result = left.count() > 0 && !cancelled
                                ? socket_.Receive(chunk.data(), chunk.size(), received, wait)
                                : platform::TcpClientSocket::ReceiveResult::TimedOut;
        if (result == platform::TcpClientSocket::ReceiveResult::TimedOut && wait < left &&
            !cancelled)
            continue;
        if (result != platform::TcpClientSocket::ReceiveResult::Data) {
            // White space after a reply on this connection, however the reads split it, is
            // what is left of that reply, not a reply of its own.
            const bool nothing = pending_.empty() || (afterReply_ && IsBlank(pending_));
            pending_.clear();
            return nothing ? ExchangeStatus::NoReply : ExchangeStatus::Unparsable;
        }
        pending_.append(chunk.data(), received);
    }
}

void DeviceChannel::Close() {
    socket_.Close();
    pending_.clear();
    afterReply_ = false;
}

ExchangeStatus DeviceChannel::Exchange(ChannelOwner* owner, const Json::Value& request,
                                       size_t capacity, Json::Value& reply) {
    ExchangeStatus failure = ExchangeStatus::NoReply;
    if (!Open(owner, &failure)) return failure;
    ExchangeStatus status = ExchangeStatus::NoReply;
    if (Send(request)) status = Receive(capacity, reply);
    Close();
    return status;
}

}  // namespace lumo::device_link
