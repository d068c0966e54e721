#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_link/adb_bridge.h"
#include "device_link/connection_doctor.h"
#include "platform/tcp_port_owner.h"
#include "platform/translatable.h"

namespace lumo {

// What the connection is busy with while it is not settled.
enum class ConnectionActivity {
    Idle,             // settled: the diagnosis says where the headset stands
    Preparing,        // an arrival (or the start-up) prepares the headset through adb
    Checking,         // the user asked to check again, or a request found the service gone
    SwitchingToWifi,  // the user asked for Wi-Fi: the headset's adb moves to TCP
    SwitchingToUsb,   // the user asked for USB again: the headset's adb leaves TCP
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
    // adb's serial of the headset's Wi-Fi side ("192.168.1.23:5555") while the headset is
    // switched to Wi-Fi (remembered across runs); empty: USB only.
    std::string wirelessAddress;
    // The connection (settled or being checked) goes through the Wi-Fi side.
    bool overWifi = false;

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
    // The switch to Wi-Fi and back; each names its device.
    ReadAddress,     // "adb shell ip -f inet addr show wlan0" over USB
    SwitchToTcp,     // "adb tcpip 5555"
    TransportPause,  // the pause while the headset's adb daemon restarts after a switch
    Connect,         // "adb connect <address>"
    Disconnect,      // "adb disconnect <address>"
    SwitchToUsb,     // "adb usb"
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
    std::optional<std::string> address;  // ReadAddress: the headset's Wi-Fi address, if any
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
        // The user asked for Wi-Fi (the headset is connected over USB), or for USB again;
        // either is answered with a Publish, also when there is nothing to do.
        WirelessOn,
        WirelessOff,
    };
    Kind kind = Kind::Start;
    bool onUsb = false;
    std::string address;  // Start: the Wi-Fi side remembered from an earlier run, if any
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
        // Remember the headset (adb's serial `device`) at the Wi-Fi side `text`, in place of
        // `forget` when that is not empty; an empty `text` forgets `forget`.
        Remember,
    };
    Kind kind = Kind::Publish;
    ConnectionStep step = ConnectionStep::ListDevices;
    uint64_t ticket = 0;
    std::string device;
    ConnectionState state;
    bool notify = false;
    std::string text;
    std::string forget;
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
    // The switch to Wi-Fi could not be made; the headset stays on USB.
    static constexpr const char* kNoWifiAddress =
        LUMO_TRANSLATE_NOOP("StatusLine", "头盔没有连接Wi-Fi：请先在头盔上连接Wi-Fi网络。");
    static constexpr const char* kWifiSwitchFailed =
        LUMO_TRANSLATE_NOOP("StatusLine", "无法把头盔的adb切换到Wi-Fi。");
    static constexpr const char* kWifiConnectFailed = LUMO_TRANSLATE_NOOP(
        "StatusLine", "无法通过Wi-Fi连接头盔：电脑和头盔需要在同一网络中。头盔继续使用USB。");

    // How many times a connect is tried after the switch to TCP, and the reconnect pauses
    // over Wi-Fi, in quarters of the wait interval: growing, the last one repeating.
    static constexpr int kSwitchConnectTries = 3;
    static constexpr std::array<int, 3> kReconnectQuarters{1, 2, 4};

  private:
    // Why the steps run: decides boxes, whether the service is restarted and how the pages
    // are told.
    enum class Origin {
        Startup,
        Arrival,
        CheckAgain,
        Recheck,
        ServiceLost,
        // Over Wi-Fi:
        WifiOn,     // the user's switch to Wi-Fi
        WifiOff,    // the user's switch back to USB (or the undoing of a failed switch)
        Wifi,       // the Wi-Fi side is (re)connected, forwarded and checked
        Keepalive,  // connected over Wi-Fi: is the service still there?
        // On USB again: has the headset's Wi-Fi address changed? Or, with no Wi-Fi side left,
        // the headset's adb is told to leave TCP, which an earlier way back could not reach.
        Learn,
    };
    static bool OverWifi(Origin origin);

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
    void ScheduleKeepalive();
    void CancelRecheck();
    bool UpdateDue() const;
    Diagnosis Diagnose(HeadsetHealth health) const;

    void BeginWifi(Origin origin, ConnectionActivity activity);
    void OnWifiStep(const StepResult& result);
    void AfterWifiListing(const StepResult& result);
    void SettleWifi(HeadsetHealth health);
    // The switch to Wi-Fi did not work: the headset goes back to USB, said by `box`.
    // `switched`: its adb was already switched to TCP, which is undone.
    void AbandonWifiOn(const char* box, bool switched);
    void StartLearning();
    void EndLearning();
    void Remember(const std::string& address, const std::string& forget);
    // A background run (re-check, keepalive, learning) ends without a settle of its own: a
    // "checking" the user's click put on it is taken back.
    void ShowSettled();
    // A switch to Wi-Fi past reading the address, its tcpip perhaps sent, not yet connected.
    bool SwitchUnderWay() const;
    // The step of the way back to USB (adb usb, adb disconnect) in flight, if one is.
    std::optional<ConnectionStep> LeavingWifi() const;
    void RunOn(ConnectionStep step, const std::string& device);
    // adb's name for the headset on USB in commands that must name it.
    std::string UsbDevice() const;

    uint16_t port_;
    std::chrono::milliseconds waitInterval_;
    ConnectionState state_;
    std::vector<ConnectionAction> actions_;

    Origin origin_ = Origin::Startup;
    std::optional<ConnectionStep> inFlight_;
    std::string inFlightDevice_;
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

    // The headset's serial as adb lists it on USB (remembered with its address).
    std::string serial_;
    // The Wi-Fi side being switched to (WifiOn), and the connects tried since the switch.
    std::string switching_;
    int connectTries_ = 0;
    // Learn: the headset's adb was switched to TCP again, so its USB forward is gone.
    bool learnSwitched_ = false;
    // Learn: the Wi-Fi side the headset on the cable says it has.
    std::string learnt_;
    bool learnDue_ = false;
    // Reconnects over Wi-Fi since the last success; adb listed the address offline last time.
    int reconnects_ = 0;
    bool lastOffline_ = false;
    // A way back to USB could not tell the headset: its adb may still listen on TCP until it
    // is told over the cable.
    bool usbPending_ = false;
};

}  // namespace lumo
