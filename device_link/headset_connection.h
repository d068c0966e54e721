#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device_link/adb_bridge.h"
#include "device_link/connection_core.h"
#include "device_link/device_channel.h"

namespace lumo {

// Told what the connection shows, on the connection's own thread, in order. An observer must
// return soon: a window posts the state to its GUI thread rather than waiting for it.
class ConnectionObserver {
  public:
    virtual ~ConnectionObserver() = default;
    // `notify`: the pages are to be told `state.connected` (again).
    virtual void OnConnectionState(const ConnectionState& state, bool notify) = 0;
    // One of the specified message boxes, caption "Lumo".
    virtual void OnConnectionBox(const std::string& text) = 0;
};

struct ConnectionSettings {
    std::string appDirectory;              // ends in '/'; empty: the running program's
    device_link::ChannelSettings channel;  // where the forwarded service is reached
    AdbBridge::Pause pause;                // null: real waits, cut short by Stop
    std::chrono::milliseconds waitInterval{2000};
    std::function<bool()> probe;  // whether the headset is on USB; null: ProbeHeadset
    // Where headsets switched to Wi-Fi are remembered; empty: the user's configuration.
    std::string rememberedPath;
};

// Owns the headset's connection: every adb step, every check and re-check runs on its one
// thread, driven by ConnectionCore; whoever sees something (the USB watcher, the window, a page
// whose request failed, an updater) sends it an event, which returns at once. A USB event cuts
// the adb command in progress short. Stop() ends the thread within about a tenth of a second.
class HeadsetConnection {
  public:
    HeadsetConnection(ConnectionSettings settings, ConnectionObserver& observer);
    ~HeadsetConnection();
    HeadsetConnection(const HeadsetConnection&) = delete;
    HeadsetConnection& operator=(const HeadsetConnection&) = delete;

    // Starts the thread with what the start-up probe found.
    void Start(bool onUsb);
    void RequestStop();
    void Stop();
    bool HasEnded() const { return ended_.load(); }

    void Arrival();
    void Removal();
    // Looks at USB afresh, then at adb and the service.
    void CheckAgain();
    void ServiceLost();
    void UpdaterStarted(const std::string& version);
    void UpdaterEnded(bool installed);
    void RuleInstalled();
    // The headset's adb to Wi-Fi (it is connected over USB), and back to USB.
    void WirelessOn();
    void WirelessOff();

    // The pause while the headset's adb daemon restarts after a switch of transport.
    static constexpr std::chrono::milliseconds kTransportPause{2000};

    // The state published last (any thread).
    ConnectionState State() const;

  private:
    void Post(ConnectionEvent event, bool cutsShort);
    void Run();
    // Carries out `actions` and whatever the results of their steps lead to. False once a
    // USB event or the stop cut a step short: its result is dropped.
    bool Carry(std::vector<ConnectionAction> actions);
    StepResult RunStep(const ConnectionAction& action);
    void Pause(std::chrono::milliseconds duration);
    std::optional<std::string> ReadVersion() const;
    std::string RememberedPath() const;
    // `settings` with the waits for the service's reply ended by the stop or a USB event.
    device_link::ChannelSettings Cancellable(device_link::ChannelSettings settings) const;
    void Remember(const ConnectionAction& action);

    ConnectionSettings settings_;
    ConnectionObserver& observer_;
    AdbBridge adb_;
    ConnectionCore core_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    struct Queued {
        ConnectionEvent event;
        bool cutsShort = false;
    };
    std::deque<Queued> events_;
    int pendingCuts_ = 0;
    std::optional<std::chrono::steady_clock::time_point> recheckAt_;
    bool stop_ = false;
    ConnectionState published_;
    // Set by the stop or a USB event: the adb command in progress ends at once (a service
    // restart still sends its start broadcast).
    std::atomic<bool> cancel_{false};
    std::thread thread_;
    std::atomic<bool> ended_{true};
};

// `settings` bounded for a check of the service: the forwarded port is local, so a service
// that answers does so at once, and a check must not hold a closing window, a re-plug or a
// fleet's listing for long.
device_link::ChannelSettings ForServiceCheck(device_link::ChannelSettings settings);

// Whether the control service answers one request on the forwarded port, within that bound.
bool ServiceAnswers(const device_link::ChannelSettings& settings);

}  // namespace lumo
