/*
 * Answers JSON requests over TCP the way a headset's control service would, with faults that can
 * be switched on. An accept thread gives each connection its own thread, which reads one request,
 * records it, builds the reply blocks, sends them and then collects whatever else the client
 * writes. Headset state, settings, records and counters are shared under one mutex, and a
 * condition variable wakes callers waiting on the counts. The Wi-Fi side runs separately with its
 * own listener, thread and mutex. Loops poll a stop flag, so stopping means setting the flag and
 * then joining the threads.
 */
#include "tools/headset_sim/headset_simulator.h"

#include <json/writer.h>

#include <memory>

#include "device_link/json_wire.h"
#include "device_link/message_index.h"

namespace lumo::sim {
namespace {

using namespace std::chrono_literals;

// Bounds each wait in accept and receive, so the loops look at their stop flags about this often.
// A larger value makes Stop slower.
constexpr auto kPollInterval = 50ms;
constexpr auto kRequestTimeout = 5s;
constexpr auto kPiecePause = 40ms;
// Tested before each receive, so the buffer can pass it by one chunk: at exactly 65536 bytes
// another 4096 may still be read.
constexpr size_t kMaxRequestBytes = 64 * 1024;

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

int64_t SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Pads `reply` with a "padding" member so that its text is exactly `length` bytes
// (or as close above as the member's own overhead allows).
std::string PaddedTo(Json::Value reply, size_t length) {
    reply["padding"] = "";
    // Measured with the empty member in place, so the key, quotes and comma are already counted.
    // With a base of 40 and a length of 100, 60 one-byte characters are added. When the base
    // already reaches the length, the padding stays empty.
    const size_t base = Compact(reply).size();
    if (length > base) reply["padding"] = std::string(length - base, 'x');
    return Compact(reply);
}

}  // namespace

const char* ToString(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::Pieces:
            return "pieces";
        case Fault::Delay:
            return "delay";
        case Fault::CloseWithoutReply:
            return "close";
        case Fault::Silence:
            return "silence";
        case Fault::NotJson:
            return "not-json";
        case Fault::NotObject:
            return "not-object";
        case Fault::BareNumber:
            return "bare-number";
        case Fault::WrongId:
            return "wrong-id";
        case Fault::WrongCmd:
            return "wrong-cmd";
        case Fault::ExactCapacity:
            return "exact-capacity";
        case Fault::Oversize:
            return "oversize";
        case Fault::TwoObjects:
            return "two-objects";
    }
    return "?";
}

bool ParseFault(const std::string& name, Fault& fault) {
    // Relies on the enumerators being contiguous from 0 with TwoObjects last; one added after it
    // would not be found here. On failure `fault` keeps its old value.
    for (int i = 0; i <= static_cast<int>(Fault::TwoObjects); ++i) {
        if (name == ToString(static_cast<Fault>(i))) {
            fault = static_cast<Fault>(i);
            return true;
        }
    }
    return false;
}

std::string DescribeRequest(const Json::Value& request) {
    if (!request.isObject()) return Compact(request);
    // Masks a copy, because the caller still needs the real request to build the answer.
    Json::Value shown = request;
    if (shown.isMember("passwd")) shown["passwd"] = "***";
    return Compact(shown);
}

HeadsetSimulator::HeadsetSimulator(HeadsetState state) : state_(std::move(state)) {}

HeadsetSimulator::~HeadsetSimulator() {
    Stop();
}

bool HeadsetSimulator::Start(uint16_t port) {
    if (!listener_.Listen("127.0.0.1", port)) return false;
    // Cleared before the thread starts; after an earlier Stop the accept loop would otherwise end
    // at once.
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void HeadsetSimulator::Stop() {
    StopWifiSide();
    stopping_ = true;
    // The accept thread must be gone before connectionThreads_ is walked, since it changes that
    // vector without a lock.
    if (acceptThread_.joinable()) acceptThread_.join();
    for (ConnectionThread& t : connectionThreads_) {
        if (t.thread.joinable()) t.thread.join();
    }
    connectionThreads_.clear();
    listener_.Close();
}

bool HeadsetSimulator::StartWifiSide(const std::string& host, uint16_t port) {
    std::lock_guard lock(wifiMutex_);
    // A move to another address: the old one is left first.
    wifiStopping_ = true;
    // Waits for the old thread before its listener is reused. Joining with wifiMutex_ held cannot
    // deadlock, as that thread never takes the mutex.
    if (wifiThread_.joinable()) wifiThread_.join();
    if (!wifiListener_.Listen(host, port)) {
        wifiUp_ = false;
        return false;
    }
    wifiStopping_ = false;
    wifiUp_ = true;
    wifiThread_ = std::thread([this] {
        while (!wifiStopping_) {
            platform::TcpClientSocket connection;
            if (wifiListener_.Accept(connection, kPollInterval)) connection.Close();
        }
    });
    return true;
}

void HeadsetSimulator::StopWifiSide() {
    std::lock_guard lock(wifiMutex_);
    wifiUp_ = false;
    wifiStopping_ = true;
    if (wifiThread_.joinable()) wifiThread_.join();
    wifiListener_.Close();
}

bool HeadsetSimulator::WifiSideUp() const {
    return wifiUp_;
}

void HeadsetSimulator::SetUsbAttached(bool attached) {
    usbAttached_ = attached;
}

// A request copies the fault and delay together when it is recorded, so a change here affects only
// requests recorded later. The delay matters only for Fault::Delay.
void HeadsetSimulator::SetFault(Fault fault, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    delay_ = delay;
}

void HeadsetSimulator::SetReplyScript(ReplyScript script) {
    std::lock_guard lock(mutex_);
    replyScript_ = std::move(script);
}

// An empty clock falls back to system time. The clock is called with mutex_ held, so it must not
// call methods that lock it.
void HeadsetSimulator::SetClock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void HeadsetSimulator::SetLog(std::function<void(const std::string&)> log) {
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
}

HeadsetState HeadsetSimulator::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void HeadsetSimulator::SetState(const HeadsetState& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

std::vector<std::string> HeadsetSimulator::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t HeadsetSimulator::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool HeadsetSimulator::WaitForClosedConnections(size_t count,
                                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count runs from construction, not from this call, so a total already reached returns at
    // once. Connections turned away unread are not included.
    return changed_.wait_for(lock, timeout, [&] { return closedConnections_ >= count; });
}

bool HeadsetSimulator::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HeadsetSimulator::AcceptLoop() {
    while (!stopping_) {
        platform::TcpClientSocket connection;
        if (!listener_.Accept(connection, kPollInterval)) continue;
        if (!usbAttached_ && !wifiUp_) {
            // Neither the cable nor the network: no forward could have brought this.
            connection.Close();
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The socket sits behind a shared pointer because captures are const in a non-mutable
        // lambda and could not be moved from directly.
        connectionThreads_.push_back(ConnectionThread{
            std::thread([this, done,
                         c = std::make_shared<platform::TcpClientSocket>(std::move(connection))] {
                Serve(std::move(*c));
                *done = true;
            }),
            done});
        JoinEndedConnections();
    }
}

void HeadsetSimulator::JoinEndedConnections() {
    std::erase_if(connectionThreads_, [](ConnectionThread& t) {
        if (!t.done->load()) return false;
        // Destroying a joinable std::thread terminates the program, so the join comes before the
        // erase. It is brief, since `done` is set as the thread's last step.
        t.thread.join();
        return true;
    });
}

void HeadsetSimulator::Serve(platform::TcpClientSocket connection) {
    const Served served = ServeRequest(connection);
    // Whatever else the client sends before it closes belongs to its request. A silent
    // service holds the connection until the client gives up.
    std::string extra;
    char chunk[4096];
    // Starts after the reply has been sent, so a client that stays connected gets 5 more seconds.
    // With holdOpen set the deadline is ignored.
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    while (!stopping_ && (served.holdOpen || std::chrono::steady_clock::now() < deadline)) {
        size_t got = 0;
        const auto result = connection.Receive(chunk, sizeof chunk, got, kPollInterval);
        if (result == platform::TcpClientSocket::ReceiveResult::TimedOut) continue;
        if (result != platform::TcpClientSocket::ReceiveResult::Data) break;
        extra.append(chunk, got);
    }
    connection.Close();
    {
        std::lock_guard lock(mutex_);
        // The index stays valid because records are only ever appended. Without a record the extra
        // bytes are dropped.
        if (served.index) requests_[*served.index] += extra;
        ++closedConnections_;
    }
    changed_.notify_all();
}

HeadsetSimulator::Served HeadsetSimulator::ServeRequest(platform::TcpClientSocket& connection) {
    // Read one complete request.
    std::string buffer;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    device_link::JsonFrame frame{device_link::JsonFrame::State::Incomplete};
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        // Looks at the whole buffer again after each receive, since a request may arrive split
        // across several.
        frame = device_link::FindJsonValue(buffer);
        if (frame.state != device_link::JsonFrame::State::Incomplete) break;
        if (buffer.size() > kMaxRequestBytes) return {};
        size_t got = 0;
        const auto result = connection.Receive(chunk, sizeof chunk, got, kPollInterval);
        if (result == platform::TcpClientSocket::ReceiveResult::TimedOut) continue;
        if (result != platform::TcpClientSocket::ReceiveResult::Data) return {};
        buffer.append(chunk, got);
    }
    // Also reached when time runs out or a stop is asked for mid-request; nothing is recorded
    // then.
    if (frame.state != device_link::JsonFrame::State::Complete) return {};
    Json::Value request;
    const bool parsed = device_link::ParseJson(buffer.substr(0, frame.end), request);

    Fault fault;
    std::chrono::milliseconds delay;
    std::function<void(const std::string&)> log;
    size_t index;
    {
        std::lock_guard lock(mutex_);
        // Index, record and settings are taken under one lock, so concurrent connections cannot
        // mix up their entries. Copying the settings lets the log sink and the delay run without
        // holding the mutex.
        index = requests_.size();
        requests_.push_back(buffer);
        fault = fault_;
        delay = delay_;
        log = log_;
    }
    changed_.notify_all();
    if (log) log(parsed ? DescribeRequest(request) : "unparsable request");
    if (!parsed) return {index};

    if (fault == Fault::CloseWithoutReply) {
        connection.Close();
        return {index};
    }
    if (fault == Fault::Silence) return {index, true};
    if (fault == Fault::Delay) {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            // Sleeps in short steps so that a stop is noticed: a delay of 120 ms becomes about 50,
            // 50 and 20.
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
                kPollInterval, until - std::chrono::steady_clock::now()));
        }
    }
    const std::vector<std::string> blocks = ReplyBlocks(request, fault);
    for (size_t i = 0; i < blocks.size() && !stopping_; ++i) {
        // Separate blocks, as the service writes them one at a time.
        if (i > 0) std::this_thread::sleep_for(kPiecePause);
        SendBlock(connection, blocks[i], fault);
    }
    // Ends only the sending direction: the client sees the end of the reply, while Serve can still
    // receive its remaining bytes.
    connection.ShutdownSend();
    return {index};
}

std::vector<std::string> HeadsetSimulator::ReplyBlocks(const Json::Value& request, Fault fault) {
    std::vector<Json::Value> replies;
    {
        std::lock_guard lock(mutex_);
        if (replyScript_) {
            // Runs with mutex_ held, so a script must not call methods that lock it, such as State
            // or Requests. Scripted blocks skip the content faults below, but Pieces still splits
            // them.
            if (std::optional<std::vector<std::string>> scripted = replyScript_(request)) {
                return *scripted;
            }
        }
        replies = AnswerRequest(state_, request, clock_ ? clock_() : SystemNowMs());
    }
    std::vector<std::string> blocks;
    for (const Json::Value& reply : replies) blocks.push_back(Compact(reply));
    // The faults below use the first reply, so there must be one.
    if (blocks.empty()) return blocks;

    const device_link::RequestKind* kind =
        device_link::FindRequestKind(request.get("id", 0).asInt(), request.get("cmd", 0).asInt());
    const size_t capacity = kind != nullptr ? kind->capacity : device_link::kLargeReplyCapacity;
    switch (fault) {
        case Fault::NotJson:
            // Replaces the whole list, so a single block is sent even if the answer had several.
            blocks = {"<html><body>service busy</body></html>"};
            break;
        case Fault::NotObject:
            blocks = {"[1, 2, 3]"};
            break;
        case Fault::BareNumber:
            blocks = {"42"};
            break;
        case Fault::WrongId:
        case Fault::WrongCmd: {
            Json::Value wrong = replies.front();
            const char* key = fault == Fault::WrongId ? "id" : "cmd";
            // Only the first block is altered: an id of 7 goes out as 8, and later blocks keep
            // theirs.
            wrong[key] = wrong[key].asInt() + 1;
            blocks.front() = Compact(wrong);
            break;
        }
        case Fault::ExactCapacity:
            blocks.front() = PaddedTo(replies.front(), capacity);
            break;
        case Fault::Oversize:
            // For a capacity of 1024 the block becomes 1040 bytes, unless the reply is already
            // longer.
            blocks.front() = PaddedTo(replies.front(), capacity + 16);
            break;
        case Fault::TwoObjects: {
            Json::Value second = replies.front();
            second["second"] = true;
            // Joined to the same string so that both objects leave in one send, with no separator
            // between them.
            blocks.front() += Compact(second);
            break;
        }
        default:
            break;
    }
    return blocks;
}

void HeadsetSimulator::SendBlock(platform::TcpClientSocket& connection, const std::string& block,
                                 Fault fault) {
    // Below 3 bytes a third would be 0 and the first two parts empty.
    if (fault != Fault::Pieces || block.size() < 3) {
        connection.SendAll(block, 5s);
        return;
    }
    const size_t third = block.size() / 3;
    connection.SendAll(block.substr(0, third), 5s);
    std::this_thread::sleep_for(kPiecePause);
    connection.SendAll(block.substr(third, third), 5s);
    std::this_thread::sleep_for(kPiecePause);
    // Takes the remainder too: 10 bytes are sent as 3, 3 and 4.
    connection.SendAll(block.substr(2 * third), 5s);
}

}  // namespace lumo::sim
