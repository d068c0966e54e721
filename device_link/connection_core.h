#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_link/adb_bridge.h"
#include "device_link/connection_doctor.h"
#include "platform/tcp_port_owner.h"

namespace lumo {

// What the connection is busy with while it is not settled.
enum class ConnectionActivity {
    Idle,       // settled: the diagnosis says where the headset stands
    Preparing,  // an arrival (or the start-up) prepares the headset through adb
    Checking,   // the user asked to check again, or a request found the service gone
};

// What an update started from the client turned out to do, once the headset answered again.
struct UpdateOutcome {
    std::string before;
    std::string after;

    bool operator==(const UpdateOutcome&) const = default;
};

// Everything a window (or any other front end) shows of the headset's connection. One value,
// so that the title, the status line and the pages never disagree: `connected` is true exactly
// when the last settled diagnosis was Ready.
struct ConnectionState {
    bool connected = false;
    ConnectionActivity activity = ConnectionActivity::Idle;
    Diagnosis diagnosis;
    bool onUsb = false;
    // adb's name for the headset's USB port ("usb:1-2") when adb listed it; `addressed` when
    // adb lists other devices too, so every command names the headset by it.
    std::string usbPath;
    bool addressed = false;
    // The udev rule was installed while adb still refused the headset: until the next USB
    // event or a change of what adb says, only a re-plug helps.
    bool awaitingReplug = false;
    std::optional<UpdateOutcome> update;

    bool operator==(const ConnectionState&) const = default;
};

// One adb step (or wait) of a preparation or check, run by whoever drives the core.
enum class ConnectionStep {
    ArrivalPause,    // the pause before an arrival's service restart
    ListDevices,     // "adb devices -l"
    RestartService,  // the service's stop and start broadcasts through "adb shell"
    Forward,         // "adb forward tcp:12580 tcp:10086"
    CheckService,    // one request to the service on the forwarded port
    ReadVersion,     // the headset's system version, after an update
};

const char* ToString(ConnectionStep step);

// What a step gave. Which member counts depends on the step.
struct StepResult {
    ConnectionStep step = ConnectionStep::ListDevices;
    uint64_t ticket = 0;
    AdbBridge::Result adb;                            // ListDevices, Forward
    bool ok = false;                                  // RestartService, CheckService
    std::optional<platform::TcpPortOwner> portOwner;  // Forward that found the port taken
    std::string brokenAdbLink;                        // ListDevices: adb/adb is a dangling link
    std::optional<std::string> version;               // ReadVersion
};

struct ConnectionEvent {
    enum class Kind {
        Start,           // the client starts; `onUsb` from the start-up probe
        Arrival,         // the headset arrived on USB
        Removal,         // the headset left USB
        CheckAgain,      // the user asked; `onUsb` from a fresh look at USB
        RecheckDue,      // the re-check the core asked for is due
        ServiceLost,     // a request found the service unreachable
        UpdaterStarted,  // `version`: what the headset runs (empty: not known)
        UpdaterEnded,    // `installed`: the updater says it installed an update
        RuleInstalled,   // the udev rule was installed
        StepDone,        // `result`
    };
    Kind kind = Kind::Start;
    bool onUsb = false;
    std::string version;
    bool installed = false;
    StepResult result;
};

// What the driver is to do next, in order.
struct ConnectionAction {
    enum class Kind {
        RunStep,  // run `step` (naming `device` when not empty) and report it with `ticket`
        Publish,  // show `state`; `notify`: the pages are told `state.connected` (again)
        ShowBox,  // the message box `text`, caption "Lumo"
        Recheck,  // send RecheckDue after `delay`; a zero delay cancels a pending one
    };
    Kind kind = Kind::Publish;
    ConnectionStep step = ConnectionStep::ListDevices;
    uint64_t ticket = 0;
    std::string device;
    ConnectionState state;
    bool notify = false;
    std::string text;
    std::chrono::milliseconds delay{0};
};

// The headset's connection as a pure state machine: events in, actions out, no threads, no
// waits, no adb. Exactly one step is in flight at a time; a step's result that arrives after
// the core moved on (its ticket is old) is passed over.
class ConnectionCore {
  public:
    // `waitInterval`: how often a headset waiting for the user (unauthorized, no permission,
    // offline, not listed) is looked at again. A silent service is looked at again after 1, 2
    // and 4 intervals, then every 15.
    explicit ConnectionCore(
        uint16_t port = device_link::kDefaultDevicePort,
        std::chrono::milliseconds waitInterval = std::chrono::milliseconds(2000));

    std::vector<ConnectionAction> Handle(const ConnectionEvent& event);

    const ConnectionState& State() const { return state_; }
    bool Busy() const { return inFlight_.has_value(); }

    // The texts of the specified message boxes.
    static constexpr const char* kStartupRestartFailed = "Create adb process failed!";
    static constexpr const char* kArrivalRestartFailed =
        "Create adb server restart process failed!";
    static constexpr const char* kArrivalForwardFailed = "Create adb forward process failed!";

  private:
    // Why the steps run: decides boxes, whether the service is restarted and how the pages
    // are told.
    enum class Origin { Startup, Arrival, CheckAgain, Recheck, ServiceLost };

    void Begin(Origin origin, ConnectionActivity activity);
    void Run(ConnectionStep step);
    void OnStep(const StepResult& result);
    void AfterListing(const StepResult& result);
    void AfterRestart(bool ok);
    void AfterForward(const StepResult& result);
    void AfterCheck(bool answered);
    void AfterVersion(const std::optional<std::string>& version);
    // Settles on `diagnosis`: connected exactly when it is Ready.
    void Settle(Diagnosis diagnosis);
    void Publish(bool notify = false);
    void ShowBox(const char* text);
    void ScheduleRecheck();
    void CancelRecheck();
    bool UpdateDue() const;
    Diagnosis Diagnose(HeadsetHealth health) const;

    uint16_t port_;
    std::chrono::milliseconds waitInterval_;
    ConnectionState state_;
    std::vector<ConnectionAction> actions_;

    Origin origin_ = Origin::Startup;
    std::optional<ConnectionStep> inFlight_;
    uint64_t ticket_ = 0;
    // What adb listed in this run of steps, and where its commands go.
    HeadsetObservations seen_;
    std::string target_;
    // The service was restarted since the headset arrived: a re-check need not restart it.
    bool restarted_ = false;
    // The listing failed (adb missing, a clashing server): what it said, for after the steps.
    std::optional<Diagnosis> listingFailure_;
    int silentRechecks_ = 0;

    struct PendingUpdate {
        std::string before;
        bool ended = false;
        bool sawRemoval = false;
    };
    std::optional<PendingUpdate> update_;
};

}  // namespace lumo
