/*
 * Keeps track of one headset's connection on a worker thread. Calls such as Arrival or CheckAgain
 * queue events; the thread hands each to core_, carries out the actions it returns and feeds a
 * step's result back as a new event until no actions follow. mutex_ guards the queue, the recheck
 * deadline and the published state, and is free while steps run. cancel_ is the shared brake, set
 * by a stop or by an event that cuts short, and given to adb_, the built-in pause and the service
 * checks.
 */
#include "device_link/headset_connection.h"

#include "device_link/adb_link.h"
#include "device_link/headset_requests.h"
#include "device_link/message_index.h"
#include "device_link/usb_presence_watcher.h"
#include "device_link/wireless_adb.h"
#include "platform/text_conversion.h"

namespace lumo {
namespace {

// Nothing of a check's failure may reach the screen: the state says it.
class QuietOwner : public device_link::ChannelOwner {
  public:
    void ShowChannelMessage(const std::string&, const std::string&) override {}
};

ConnectionEvent Event(ConnectionEvent::Kind kind) {
    ConnectionEvent event;
    event.kind = kind;
    return event;
}

}  // namespace

// Only shortens: the default 10 s for a reply becomes 2 s, while a configured 500 ms stays. The
// send limit and the cancel flag pass through unchanged.
device_link::ChannelSettings ForServiceCheck(device_link::ChannelSettings settings) {
    constexpr std::chrono::milliseconds kCheckLimit{2000};
    settings.connectTimeout = std::min(settings.connectTimeout, kCheckLimit);
    settings.receiveTimeout = std::min(settings.receiveTimeout, kCheckLimit);
    return settings;
}

// Any JSON object counts as an answer, whatever it says. A cancelled wait also gives false, so
// Carry looks at cancel_ before it uses the result.
bool ServiceAnswers(const device_link::ChannelSettings& settings) {
    device_link::DeviceChannel channel(ForServiceCheck(settings));
    QuietOwner quiet;
    Json::Value reply;
    return channel.Exchange(&quiet, device_link::MakeRequest(device_link::kSystemInfo),
                            device_link::kSystemInfo.capacity,
                            reply) == device_link::ExchangeStatus::Replied;
}

// adb_ and core_ read settings_ because the parameter has been moved from; settings_ must
// therefore be declared before them. Without a configured pause, adb_ waits through Pause(), which
// a cut or a stop ends early.
HeadsetConnection::HeadsetConnection(ConnectionSettings settings, ConnectionObserver& observer)
    : settings_(std::move(settings)),
      observer_(observer),
      adb_(settings_.appDirectory,
           settings_.pause ? settings_.pause
                           : AdbBridge::Pause([this](std::chrono::milliseconds d) { Pause(d); })),
      core_(settings_.channel.port, settings_.waitInterval) {
    adb_.SetCancel(&cancel_);
}

// The thread uses this object's members, and destroying a std::thread that is still joinable ends
// the program, so it is joined first.
HeadsetConnection::~HeadsetConnection() {
    Stop();
}

void HeadsetConnection::Start(bool onUsb) {
    if (thread_.joinable()) return;
    ConnectionEvent start = Event(ConnectionEvent::Kind::Start);
    start.onUsb = onUsb;
    // The headset switched to Wi-Fi last (this client serves one headset at a time).
    const std::vector<wireless::RememberedHeadset> remembered =
        wireless::LoadRememberedHeadsets(RememberedPath());
    if (!remembered.empty()) start.address = remembered.back().AdbSerial();
    Post(start, false);
    // Cleared before the thread starts; later it could overwrite the true that a quickly ending
    // thread has already set.
    ended_ = false;
    thread_ = std::thread([this] {
        Run();
        ended_ = true;
    });
}

// Returns without waiting. The flags are set under the lock, so the thread cannot test them, miss
// the change and then sleep through the notification.
void HeadsetConnection::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        cancel_ = true;
    }
    wake_.notify_all();
}

// Blocks until the current step has ended. It must not be called from an observer callback, since
// those run on the worker and a thread cannot join itself.
void HeadsetConnection::Stop() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
}

// An event that cuts short does not jump the queue. It cuts the steps of the events ahead of it as
// well, so its turn comes soon.
void HeadsetConnection::Post(ConnectionEvent event, bool cutsShort) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(event), cutsShort});
        // What is being prepared or checked is of a headset that has just gone or come again.
        if (cutsShort) {
            ++pendingCuts_;
            cancel_ = true;
        }
    }
    wake_.notify_all();
}

void HeadsetConnection::Arrival() {
    Post(Event(ConnectionEvent::Kind::Arrival), true);
}
void HeadsetConnection::Removal() {
    Post(Event(ConnectionEvent::Kind::Removal), true);
}
void HeadsetConnection::CheckAgain() {
    Post(Event(ConnectionEvent::Kind::CheckAgain), false);
}
void HeadsetConnection::ServiceLost() {
    Post(Event(ConnectionEvent::Kind::ServiceLost), false);
}
void HeadsetConnection::WirelessOn() {
    Post(Event(ConnectionEvent::Kind::WirelessOn), false);
}
void HeadsetConnection::WirelessOff() {
    // A reconnect that waits on an unreachable address is not waited for.
    Post(Event(ConnectionEvent::Kind::WirelessOff), true);
}

device_link::ChannelSettings HeadsetConnection::Cancellable(
    device_link::ChannelSettings settings) const {
    // A silent service (a headset asleep behind its Wi-Fi forward) must not hold the stop or
    // the USB event that cuts the check short.
    settings.cancel = &cancel_;
    return settings;
}

std::string HeadsetConnection::RememberedPath() const {
    return settings_.rememberedPath.empty() ? wireless::RememberedHeadsetsPath()
                                            : settings_.rememberedPath;
}

// The old entry goes before the new one is added, so an address named in both fields stays
// remembered. A field that holds no endpoint leaves its half undone.
void HeadsetConnection::Remember(const ConnectionAction& action) {
    const std::string path = RememberedPath();
    std::vector<wireless::RememberedHeadset> list = wireless::LoadRememberedHeadsets(path);
    if (const auto old = wireless::ParseEndpoint(action.forget))
        list = wireless::WithoutRemembered(std::move(list), old->host);
    if (const auto now = wireless::ParseEndpoint(action.text))
        list = wireless::WithRemembered(std::move(list), {action.device, now->host, now->port});
    // Not written, the headset is only not found by itself at the next start.
    wireless::SaveRememberedHeadsets(path, list);
}

void HeadsetConnection::RuleInstalled() {
    Post(Event(ConnectionEvent::Kind::RuleInstalled), false);
}

void HeadsetConnection::UpdaterStarted(const std::string& version) {
    ConnectionEvent event = Event(ConnectionEvent::Kind::UpdaterStarted);
    event.version = version;
    Post(std::move(event), false);
}

void HeadsetConnection::UpdaterEnded(bool installed) {
    ConnectionEvent event = Event(ConnectionEvent::Kind::UpdaterEnded);
    event.installed = installed;
    Post(std::move(event), false);
}

ConnectionState HeadsetConnection::State() const {
    std::lock_guard lock(mutex_);
    return published_;
}

void HeadsetConnection::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // Every posted event notifies wake_, but only cancel_ ends the wait early; otherwise it goes
    // on for the rest of its time. With cancel_ already set it returns at once.
    wake_.wait_for(lock, duration, [&] { return cancel_.load(); });
}

// Holds the lock except while an event is handled. Each wake-up returns to the top and tests
// everything again, so a spurious one does no harm. Queued events go before a due recheck.
void HeadsetConnection::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        ConnectionEvent event;
        if (!events_.empty()) {
            event = std::move(events_.front().event);
            if (events_.front().cutsShort) --pendingCuts_;
            events_.pop_front();
        } else if (recheckAt_ && std::chrono::steady_clock::now() >= *recheckAt_) {
            // Cleared before handling, or the same deadline would fire again on the next pass;
            // core_ may ask for a new one.
            recheckAt_.reset();
            event.kind = ConnectionEvent::Kind::RecheckDue;
        } else {
            if (recheckAt_) {
                wake_.wait_until(lock, *recheckAt_);
            } else {
                wake_.wait(lock);
            }
            continue;
        }
        // A USB event still waiting cuts this event's steps short, as does one posted meanwhile.
        cancel_ = pendingCuts_ > 0;
        lock.unlock();
        if (event.kind == ConnectionEvent::Kind::CheckAgain) {
            // The watcher may have missed an arrival (or there is no udev to tell it).
            event.onUsb = settings_.probe ? settings_.probe() : ProbeHeadset();
        }
        Carry(core_.Handle(event));
        lock.lock();
    }
}

// Works in rounds: a list is carried out in order, and what core_ returns for its step forms the
// next list. A second step in one list would replace what the first brought. False means a step
// was cut and the remaining actions were dropped.
bool HeadsetConnection::Carry(std::vector<ConnectionAction> actions) {
    while (!actions.empty()) {
        std::vector<ConnectionAction> next;
        for (const ConnectionAction& action : actions) {
            switch (action.kind) {
                case ConnectionAction::Kind::Publish: {
                    {
                        // Stored before the observer is told, so State() called from the callback
                        // gives the new state. The lock is released first because State() takes it
                        // too.
                        std::lock_guard lock(mutex_);
                        published_ = action.state;
                    }
                    observer_.OnConnectionState(action.state, action.notify);
                    break;
                }
                case ConnectionAction::Kind::ShowBox:
                    observer_.OnConnectionBox(action.text);
                    break;
                case ConnectionAction::Kind::Remember:
                    Remember(action);
                    break;
                case ConnectionAction::Kind::Recheck: {
                    // A positive delay replaces the earlier deadline; zero or less cancels it.
                    // Nobody needs waking, since the thread that waits on the deadline is this
                    // one.
                    std::lock_guard lock(mutex_);
                    if (action.delay.count() > 0) {
                        recheckAt_ = std::chrono::steady_clock::now() + action.delay;
                    } else {
                        recheckAt_.reset();
                    }
                    break;
                }
                case ConnectionAction::Kind::RunStep: {
                    ConnectionEvent done;
                    done.kind = ConnectionEvent::Kind::StepDone;
                    done.result = RunStep(action);
                    // A step cut short says nothing: the event that cut it comes next.
                    if (cancel_.load()) return false;
                    next = core_.Handle(done);
                    break;
                }
            }
        }
        actions = std::move(next);
    }
    return true;
}

// Runs one blocking step without holding the lock and fills only the result fields that belong to
// it. Failures are recorded, not acted on; core_ judges them.
StepResult HeadsetConnection::RunStep(const ConnectionAction& action) {
    StepResult result;
    result.step = action.step;
    result.ticket = action.ticket;
    switch (action.step) {
        case ConnectionStep::ArrivalPause:
            // Before the service restart the headset's adb daemon needs time to come up.
            if (settings_.pause) {
                settings_.pause(std::chrono::milliseconds(3000));
            } else {
                Pause(std::chrono::milliseconds(3000));
            }
            break;
        case ConnectionStep::ListDevices:
            result.adb = adb_.ListDevices();
            if (!result.adb.started) {
                // Tried only when adb did not start. If a path comes back, the failed listing is
                // kept and the path goes to core_ with it.
                result.brokenAdbLink = RepairAdbLink(adb_.AdbPath());
                // Repaired: adb is there now.
                if (result.brokenAdbLink.empty()) result.adb = adb_.ListDevices();
            }
            break;
        case ConnectionStep::RestartService:
            // Cut short, it still sends the start after the stop: closing the window never
            // leaves the headset's service stopped.
            result.ok = adb_.RestartHeadsetService(action.device);
            break;
        case ConnectionStep::Forward:
            result.adb = adb_.Forward(action.device);
            if (ForwardFoundPortTaken(result.adb))
                result.portOwner = platform::FindTcpPortOwner(settings_.channel.port);
            break;
        case ConnectionStep::CheckService:
            result.ok = ServiceAnswers(Cancellable(settings_.channel));
            break;
        case ConnectionStep::ReadVersion:
            result.version = ReadVersion();
            break;
        case ConnectionStep::ReadAddress: {
            wireless::AddressAnswer answer = wireless::ReadWifiAddress(adb_, action.device);
            result.adb = std::move(answer.adb);
            result.address = std::move(answer.address);
            break;
        }
        case ConnectionStep::SwitchToTcp:
            result.adb = wireless::SwitchToTcp(adb_, action.device);
            result.ok = result.adb.Succeeded();
            break;
        case ConnectionStep::TransportPause:
            // The headset's adb daemon restarts after a switch; the first connect soon after.
            if (settings_.pause) {
                settings_.pause(kTransportPause);
            } else {
                Pause(kTransportPause);
            }
            break;
        case ConnectionStep::Connect: {
            wireless::ConnectAnswer answer = wireless::Connect(adb_, action.device);
            result.adb = std::move(answer.adb);
            // Taken from the answer's own verdict, not from Succeeded() as in the switching steps:
            // a command that ran need not have connected.
            result.ok = answer.connected;
            break;
        }
        case ConnectionStep::Disconnect:
            result.adb = wireless::Disconnect(adb_, action.device);
            result.ok = result.adb.Succeeded();
            break;
        case ConnectionStep::SwitchToUsb:
            result.adb = wireless::SwitchToUsb(adb_, action.device);
            result.ok = result.adb.Succeeded();
            break;
    }
    return result;
}

// Asks over a connection of its own, under the same short limits as the check. No reply and a
// reply without system information both give nullopt.
std::optional<std::string> HeadsetConnection::ReadVersion() const {
    device_link::DeviceChannel channel(ForServiceCheck(Cancellable(settings_.channel)));
    QuietOwner quiet;
    Json::Value reply;
    if (channel.Exchange(&quiet, device_link::MakeRequest(device_link::kSystemInfo),
                         device_link::kSystemInfo.capacity,
                         reply) != device_link::ExchangeStatus::Replied) {
        return std::nullopt;
    }
    const std::optional<device_link::SystemInfo> info = device_link::SystemInfoFromReply(reply);
    if (!info) return std::nullopt;
    // The headset sends it in the PC's narrow encoding, as the about page shows it.
    return platform::AnsiToUtf8(info->system);
}

}  // namespace lumo
