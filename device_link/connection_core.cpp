#include "device_link/connection_core.h"

#include <algorithm>
#include <array>

#include "device_link/adb_devices.h"
#include "device_link/wireless.h"

namespace lumo {
namespace {

// A service that does not answer is looked at again after these many wait intervals, the
// last one repeating, so that a slow start is caught early and a dead one costs little.
constexpr std::array<int, 4> kSilentRecheckSteps{1, 2, 4, 15};

// States the headset leaves when the user does something on it, without a USB event.
bool WaitsForUser(HeadsetHealth health) {
    return ChangesBySelf(health);
}

bool MayComeBack(HeadsetHealth health) {
    return health == HeadsetHealth::ServiceSilent || health == HeadsetHealth::ForwardFailed;
}

}  // namespace

const char* ToString(ConnectionStep step) {
    switch (step) {
        case ConnectionStep::ArrivalPause:
            return "pause";
        case ConnectionStep::ListDevices:
            return "devices";
        case ConnectionStep::RestartService:
            return "restart";
        case ConnectionStep::Forward:
            return "forward";
        case ConnectionStep::CheckService:
            return "check";
        case ConnectionStep::ReadVersion:
            return "version";
        case ConnectionStep::ReadAddress:
            return "address";
        case ConnectionStep::SwitchToTcp:
            return "tcpip";
        case ConnectionStep::TransportPause:
            return "transport pause";
        case ConnectionStep::Connect:
            return "connect";
        case ConnectionStep::Disconnect:
            return "disconnect";
        case ConnectionStep::SwitchToUsb:
            return "usb";
    }
    return "?";
}

ConnectionCore::ConnectionCore(uint16_t port, std::chrono::milliseconds waitInterval)
    : port_(port), waitInterval_(waitInterval) {
    state_.diagnosis = Diagnose(HeadsetHealth::NoHeadset);
}

Diagnosis ConnectionCore::Diagnose(HeadsetHealth health) const {
    Diagnosis diagnosis;
    diagnosis.health = health;
    diagnosis.port = port_;
    return diagnosis;
}

std::vector<ConnectionAction> ConnectionCore::Handle(const ConnectionEvent& event) {
    actions_.clear();
    using Kind = ConnectionEvent::Kind;
    switch (event.kind) {
        case Kind::Start:
            state_.onUsb = event.onUsb;
            state_.wirelessAddress = event.address;
            if (event.onUsb) {
                Begin(Origin::Startup, ConnectionActivity::Preparing);
            } else if (!state_.wirelessAddress.empty()) {
                BeginWifi(Origin::Wifi, ConnectionActivity::Preparing);
            } else {
                origin_ = Origin::Startup;
                Settle(Diagnose(HeadsetHealth::NoHeadset));
            }
            break;
        case Kind::Arrival:
            if (SwitchUnderWay()) {
                // As for a removal: the headset may listen on TCP already. Its Wi-Fi side is
                // connected once it is prepared over USB.
                Remember(switching_, std::string());
                state_.wirelessAddress = switching_;
                switching_.clear();
            } else if (const std::optional<ConnectionStep> leaving = LeavingWifi()) {
                // The way back to USB is cut short: the user's word stands. The headset is
                // forgotten now and, unless adb usb already reached it, its adb is told over
                // the cable once it is prepared.
                Remember(std::string(), switching_.empty() ? state_.wirelessAddress : switching_);
                state_.wirelessAddress.clear();
                switching_.clear();
                if (*leaving == ConnectionStep::SwitchToUsb) usbPending_ = true;
            }
            state_.onUsb = true;
            state_.awaitingReplug = false;
            state_.update.reset();
            Begin(Origin::Arrival, ConnectionActivity::Preparing);
            break;
        case Kind::Removal: {
            // A switch to Wi-Fi past reading the address may have sent tcpip already: the
            // headset's adb may listen on the network, so it is taken as switched (remembered,
            // warned of, reached over Wi-Fi), never dropped unseen. A way back to USB goes on
            // over Wi-Fi.
            const bool switching = SwitchUnderWay();
            const std::optional<ConnectionStep> leaving = LeavingWifi();
            const std::string side = switching_.empty() ? state_.wirelessAddress : switching_;
            // Whatever was being prepared or checked is of a headset that is gone.
            inFlight_.reset();
            if (update_) update_->sawRemoval = true;
            restarted_ = false;
            silentRechecks_ = 0;
            CancelRecheck();
            state_.onUsb = false;
            state_.activity = ConnectionActivity::Idle;
            state_.awaitingReplug = false;
            state_.usbPath.clear();
            state_.addressed = false;
            state_.update.reset();
            switching_.clear();
            learnDue_ = false;
            learnSwitched_ = false;
            if (leaving) {
                state_.diagnosis = Diagnose(HeadsetHealth::NoHeadset);
                state_.connected = false;
                state_.activity = ConnectionActivity::SwitchingToUsb;
                Publish(true);
                origin_ = Origin::WifiOff;
                switching_ = side;
                RunOn(*leaving, side);
                break;
            }
            if (switching) {
                Remember(side, std::string());
                state_.wirelessAddress = side;
            }
            if (!state_.wirelessAddress.empty()) {
                // Switched to Wi-Fi: the cable is not the connection. The title stays as it
                // is until the Wi-Fi side has been looked at.
                Publish();
                reconnects_ = 0;
                BeginWifi(Origin::Wifi, ConnectionActivity::Idle);
                break;
            }
            state_.diagnosis = Diagnose(HeadsetHealth::NoHeadset);
            state_.connected = false;
            // The pages are told on every removal, connected or not.
            Publish(true);
            break;
        }
        case Kind::CheckAgain:
            if (Busy()) {
                // A re-check, keepalive or learning of its own is under way and is as fresh as
                // the user's would be: it is shown as the user's, and ends by saying what it
                // found (the window shows "checking" until it is told). Anything else already
                // says what it does.
                if (state_.activity == ConnectionActivity::Idle) {
                    state_.activity = ConnectionActivity::Checking;
                    Publish();
                }
                break;
            }
            state_.onUsb = event.onUsb;
            if (event.onUsb) {
                Begin(Origin::CheckAgain, ConnectionActivity::Checking);
            } else if (!state_.wirelessAddress.empty()) {
                reconnects_ = 0;
                BeginWifi(Origin::Wifi, ConnectionActivity::Checking);
            } else {
                origin_ = Origin::CheckAgain;
                restarted_ = false;
                CancelRecheck();
                Settle(Diagnose(HeadsetHealth::NoHeadset));
            }
            break;
        case Kind::RecheckDue:
            if (Busy()) break;
            if (state_.connected && state_.overWifi) {
                origin_ = Origin::Keepalive;
                Run(ConnectionStep::CheckService);
            } else if (state_.onUsb) {
                Begin(Origin::Recheck, ConnectionActivity::Idle);
            } else if (!state_.wirelessAddress.empty()) {
                BeginWifi(Origin::Wifi, ConnectionActivity::Idle);
            }
            break;
        case Kind::ServiceLost:
            if (Busy() || !state_.connected) break;
            if (state_.overWifi && !state_.onUsb) {
                BeginWifi(Origin::Wifi, ConnectionActivity::Checking);
            } else {
                Begin(Origin::ServiceLost, ConnectionActivity::Checking);
            }
            break;
        case Kind::WirelessOn:
            // Only a headset that answers over USB can be told its way to Wi-Fi, and only once:
            // a second switch would restart its adb for nothing.
            if (Busy() || !state_.onUsb || !state_.connected || !state_.wirelessAddress.empty()) {
                // Answered all the same: a window waits for the word on its click.
                Publish();
                break;
            }
            origin_ = Origin::WifiOn;
            usbPending_ = false;
            switching_.clear();
            connectTries_ = 0;
            CancelRecheck();
            state_.activity = ConnectionActivity::SwitchingToWifi;
            Publish();
            RunOn(ConnectionStep::ReadAddress, UsbDevice());
            break;
        case Kind::WirelessOff:
            if (state_.wirelessAddress.empty()) {
                // Nothing on Wi-Fi to leave, which is said (a window waits for the word on its
                // click). The event still cut the step in progress short and the driver dropped
                // its result: it runs again, or nothing would ever answer it.
                Publish();
                if (inFlight_) RunOn(*inFlight_, inFlightDevice_);
                break;
            }
            // Whatever runs is of the Wi-Fi side the user is leaving.
            inFlight_.reset();
            CancelRecheck();
            origin_ = Origin::WifiOff;
            switching_.clear();
            state_.activity = ConnectionActivity::SwitchingToUsb;
            Publish();
            // Over USB when the cable is in: that reaches the headset even when Wi-Fi does not.
            RunOn(ConnectionStep::SwitchToUsb, state_.onUsb ? UsbDevice() : state_.wirelessAddress);
            break;
        case Kind::UpdaterStarted:
            update_.reset();
            if (!event.version.empty()) update_ = PendingUpdate{event.version};
            if (state_.update) {
                state_.update.reset();
                Publish();
            }
            break;
        case Kind::UpdaterEnded:
            if (!update_) break;
            if (!event.installed) {
                update_.reset();
                break;
            }
            update_->ended = true;
            if (UpdateDue() && state_.connected && !Busy()) Run(ConnectionStep::ReadVersion);
            break;
        case Kind::RuleInstalled:
            if (state_.diagnosis.health != HeadsetHealth::NoPermission) break;
            state_.awaitingReplug = true;
            Publish();
            // udev may already have applied it: look at once.
            if (!Busy() && state_.onUsb) Begin(Origin::Recheck, ConnectionActivity::Idle);
            break;
        case Kind::StepDone:
            OnStep(event.result);
            break;
    }
    return std::move(actions_);
}

void ConnectionCore::Begin(Origin origin, ConnectionActivity activity) {
    origin_ = origin;
    seen_ = HeadsetObservations{};
    listingFailure_.reset();
    seen_.onUsb = true;
    target_.clear();
    if (origin != Origin::Recheck) CancelRecheck();
    if (activity != ConnectionActivity::Idle) {
        state_.activity = activity;
        Publish();
    }
    Run(origin == Origin::Arrival ? ConnectionStep::ArrivalPause : ConnectionStep::ListDevices);
}

void ConnectionCore::Run(ConnectionStep step) {
    RunOn(step, step == ConnectionStep::RestartService || step == ConnectionStep::Forward
                    ? target_
                    : std::string());
}

void ConnectionCore::RunOn(ConnectionStep step, const std::string& device) {
    inFlight_ = step;
    inFlightDevice_ = device;
    ConnectionAction action;
    action.kind = ConnectionAction::Kind::RunStep;
    action.step = step;
    action.ticket = ++ticket_;
    action.device = device;
    actions_.push_back(std::move(action));
}

std::string ConnectionCore::UsbDevice() const {
    return state_.usbPath.empty() ? serial_ : state_.usbPath;
}

void ConnectionCore::OnStep(const StepResult& result) {
    if (!inFlight_ || *inFlight_ != result.step || result.ticket != ticket_) return;
    inFlight_.reset();
    if (OverWifi(origin_) || origin_ == Origin::WifiOff || origin_ == Origin::Learn) {
        OnWifiStep(result);
        return;
    }
    switch (result.step) {
        case ConnectionStep::ArrivalPause:
            Run(ConnectionStep::ListDevices);
            return;
        case ConnectionStep::ListDevices:
            AfterListing(result);
            return;
        case ConnectionStep::RestartService:
            AfterRestart(result.ok);
            return;
        case ConnectionStep::Forward:
            AfterForward(result);
            return;
        case ConnectionStep::CheckService:
            AfterCheck(result.ok);
            return;
        case ConnectionStep::ReadVersion:
            AfterVersion(result.version);
            return;
        default:
            return;  // steps of the Wi-Fi side, not asked for here
    }
}

void ConnectionCore::AfterListing(const StepResult& result) {
    seen_.devices = result.adb;
    Diagnosis listed = Classify(seen_);
    listed.port = port_;
    if (!result.adb.started || result.adb.exitCode != 0) {
        if (listed.health == HeadsetHealth::AdbMissing) listed.adbLink = result.brokenAdbLink;
        listingFailure_ = listed;
        // As the headset's arrival always did: the service restart is tried, and its failure
        // is the specified box.
        if (origin_ == Origin::Startup || origin_ == Origin::Arrival) {
            Run(ConnectionStep::RestartService);
        } else {
            Settle(listed);
        }
        return;
    }
    listingFailure_.reset();
    const std::vector<AdbDevice> devices = ParseAdbDevices(result.adb.output);
    const AdbDevice* headset = FindHeadset(devices);
    state_.usbPath = headset != nullptr ? headset->usbPath : std::string();
    if (headset != nullptr) serial_ = headset->serial;
    state_.addressed = false;
    if (listed.health != HeadsetHealth::Ready) {
        Settle(listed);
        return;
    }
    if (devices.size() > 1) {
        // A command that names no device is refused while adb serves several: name the
        // headset by its USB port, which only it has. Several headsets share one serial, and
        // this connection serves one of them.
        const auto headsets = std::count_if(devices.begin(), devices.end(), IsHeadset);
        if (headsets > 1 || headset->usbPath.empty()) {
            Settle(Diagnose(HeadsetHealth::SeveralDevices));
            return;
        }
        target_ = headset->usbPath;
        state_.addressed = true;
    }
    const bool restart = origin_ == Origin::Startup || origin_ == Origin::Arrival || !restarted_;
    Run(restart ? ConnectionStep::RestartService : ConnectionStep::Forward);
}

void ConnectionCore::AfterRestart(bool ok) {
    restarted_ = ok;
    if (!ok) {
        if (origin_ == Origin::Startup) ShowBox(kStartupRestartFailed);
        if (origin_ == Origin::Arrival) ShowBox(kArrivalRestartFailed);
        // A service that could not be restarted is not ready, whatever adb lists.
        Settle(listingFailure_ ? *listingFailure_ : Diagnose(HeadsetHealth::ServiceSilent));
        return;
    }
    Run(ConnectionStep::Forward);
}

void ConnectionCore::AfterForward(const StepResult& result) {
    if (!result.adb.started) {
        if (origin_ == Origin::Arrival) ShowBox(kArrivalForwardFailed);
        Diagnosis missing = Diagnose(HeadsetHealth::AdbMissing);
        if (listingFailure_) missing.adbLink = listingFailure_->adbLink;
        Settle(missing);
        return;
    }
    seen_.forward = result.adb;
    seen_.portOwner = result.portOwner;
    const Diagnosis forwarded = Classify(seen_);
    if (forwarded.health == HeadsetHealth::Ready) {
        Run(ConnectionStep::CheckService);
        return;
    }
    Settle(forwarded);
}

void ConnectionCore::AfterCheck(bool answered) {
    seen_.serviceAnswered = answered;
    Settle(Classify(seen_));
}

void ConnectionCore::AfterVersion(const std::optional<std::string>& version) {
    // Only a fresh answer tells what the headset runs now; without one nothing is said.
    if (version && update_) {
        state_.update = UpdateOutcome{update_->before, *version};
        update_.reset();
        Publish();
    }
    if (state_.connected && state_.overWifi) {
        ShowSettled();
        ScheduleKeepalive();
    } else if (learnDue_ && state_.connected) {
        StartLearning();
    } else {
        ShowSettled();
    }
}

void ConnectionCore::Settle(Diagnosis diagnosis) {
    diagnosis.port = port_;
    const bool wasConnected = state_.connected;
    state_.activity = ConnectionActivity::Idle;
    state_.overWifi = OverWifi(origin_);
    if (state_.overWifi) diagnosis.address = state_.wirelessAddress;
    state_.diagnosis = diagnosis;
    state_.connected = diagnosis.health == HeadsetHealth::Ready;
    if (diagnosis.health != HeadsetHealth::NoPermission) state_.awaitingReplug = false;
    // An arrival ends by telling the pages, even when they were told so before.
    const bool notify =
        state_.connected != wasConnected || (state_.connected && origin_ == Origin::Arrival);
    Publish(notify);
    if (state_.connected) {
        silentRechecks_ = 0;
        if (state_.overWifi) {
            reconnects_ = 0;
            lastOffline_ = false;
        } else if ((!state_.wirelessAddress.empty() || usbPending_) &&
                   (origin_ == Origin::Startup || origin_ == Origin::Arrival)) {
            learnDue_ = true;
        }
        if (UpdateDue()) {
            Run(ConnectionStep::ReadVersion);
        } else if (state_.overWifi) {
            ScheduleKeepalive();
        } else if (learnDue_) {
            StartLearning();
        }
        return;
    }
    ScheduleRecheck();
}

void ConnectionCore::Publish(bool notify) {
    ConnectionAction action;
    action.kind = ConnectionAction::Kind::Publish;
    action.state = state_;
    action.notify = notify;
    actions_.push_back(std::move(action));
}

void ConnectionCore::ShowBox(const char* text) {
    ConnectionAction action;
    action.kind = ConnectionAction::Kind::ShowBox;
    action.text = text;
    actions_.push_back(std::move(action));
}

void ConnectionCore::ScheduleRecheck() {
    if (!state_.onUsb) {
        if (state_.wirelessAddress.empty()) return;
        // The headset sleeps or left the network: reconnect, soon at first, then less often.
        const size_t step =
            std::min(static_cast<size_t>(reconnects_), kReconnectQuarters.size() - 1);
        ConnectionAction action;
        action.kind = ConnectionAction::Kind::Recheck;
        action.delay = waitInterval_ * kReconnectQuarters[step] / 4;
        ++reconnects_;
        actions_.push_back(std::move(action));
        return;
    }
    const HeadsetHealth health = state_.diagnosis.health;
    ConnectionAction action;
    action.kind = ConnectionAction::Kind::Recheck;
    if (WaitsForUser(health)) {
        silentRechecks_ = 0;
        action.delay = waitInterval_;
    } else if (MayComeBack(health)) {
        const size_t step =
            std::min(static_cast<size_t>(silentRechecks_), kSilentRecheckSteps.size() - 1);
        action.delay = waitInterval_ * kSilentRecheckSteps[step];
        ++silentRechecks_;
    } else {
        return;  // only the user can change it (install adb, close a program)
    }
    actions_.push_back(std::move(action));
}

void ConnectionCore::ScheduleKeepalive() {
    ConnectionAction action;
    action.kind = ConnectionAction::Kind::Recheck;
    action.delay = waitInterval_;
    actions_.push_back(std::move(action));
}

void ConnectionCore::CancelRecheck() {
    ConnectionAction action;
    action.kind = ConnectionAction::Kind::Recheck;
    action.delay = std::chrono::milliseconds(0);
    actions_.push_back(std::move(action));
}

bool ConnectionCore::UpdateDue() const {
    return update_ && update_->ended && update_->sawRemoval;
}

}  // namespace lumo

namespace lumo {

bool ConnectionCore::OverWifi(Origin origin) {
    return origin == Origin::WifiOn || origin == Origin::Wifi || origin == Origin::Keepalive;
}

void ConnectionCore::BeginWifi(Origin origin, ConnectionActivity activity) {
    origin_ = origin;
    seen_ = HeadsetObservations{};
    listingFailure_.reset();
    target_.clear();
    CancelRecheck();
    if (activity != ConnectionActivity::Idle) {
        state_.activity = activity;
        Publish();
    }
    // adb keeps an address it lost as "offline" and may answer a connect with "already
    // connected": it is dropped first, so the connect is a real one.
    RunOn(lastOffline_ ? ConnectionStep::Disconnect : ConnectionStep::Connect,
          state_.wirelessAddress);
}

void ConnectionCore::OnWifiStep(const StepResult& result) {
    switch (result.step) {
        case ConnectionStep::ReadAddress: {
            if (origin_ == Origin::Learn) {
                if (!result.address) {
                    EndLearning();
                    return;
                }
                // Learned only once its Wi-Fi side answers there: headsets share one serial, and
                // another one on the cable must not take the remembered one's place.
                learnt_ = wireless::Serial(*result.address);
                RunOn(ConnectionStep::Connect, learnt_);
                return;
            }
            if (!result.address) {
                AbandonWifiOn(kNoWifiAddress, false);
                return;
            }
            switching_ = wireless::Serial(*result.address);
            RunOn(ConnectionStep::SwitchToTcp, UsbDevice());
            return;
        }
        case ConnectionStep::SwitchToTcp:
            if (!result.ok) {
                if (origin_ == Origin::Learn) {
                    EndLearning();
                } else {
                    AbandonWifiOn(kWifiSwitchFailed, false);
                }
                return;
            }
            if (origin_ == Origin::Learn) learnSwitched_ = true;
            Run(ConnectionStep::TransportPause);
            return;
        case ConnectionStep::TransportPause:
            if (origin_ == Origin::WifiOff) {
                // The headset's adb restarted on USB: forward again over the cable.
                Begin(Origin::Recheck, ConnectionActivity::SwitchingToUsb);
                return;
            }
            if (origin_ == Origin::Learn && state_.wirelessAddress.empty()) {
                EndLearning();
                return;
            }
            RunOn(ConnectionStep::Connect, origin_ == Origin::WifiOn ? switching_ : learnt_);
            return;
        case ConnectionStep::Connect:
            if (origin_ == Origin::WifiOn) {
                if (result.ok) {
                    Remember(switching_, state_.wirelessAddress);
                    state_.wirelessAddress = switching_;
                    Run(ConnectionStep::ListDevices);
                } else if (++connectTries_ < kSwitchConnectTries) {
                    // The headset's adb daemon may still be restarting.
                    Run(ConnectionStep::TransportPause);
                } else {
                    AbandonWifiOn(kWifiConnectFailed, true);
                }
                return;
            }
            if (origin_ == Origin::Learn) {
                if (result.ok) {
                    lastOffline_ = false;
                    if (learnt_ != state_.wirelessAddress) {
                        // The headset has a new address (another network, a new lease); what
                        // adb held of the old one is of no use.
                        Remember(learnt_, state_.wirelessAddress);
                        state_.wirelessAddress = learnt_;
                        Publish();
                    }
                    EndLearning();
                } else if (learnSwitched_ || learnt_ != state_.wirelessAddress) {
                    // Not the Wi-Fi side the user switched to (another headset, or this one
                    // restarted on another network): its adb is never put on the network
                    // unasked.
                    EndLearning();
                } else {
                    // The headset restarted since (its adb is on USB only): switch it again.
                    RunOn(ConnectionStep::SwitchToTcp, UsbDevice());
                }
                return;
            }
            if (!result.adb.started) {
                Settle(Diagnose(HeadsetHealth::AdbMissing));
            } else if (!result.ok) {
                SettleWifi(HeadsetHealth::WifiUnreachable);
            } else {
                Run(ConnectionStep::ListDevices);
            }
            return;
        case ConnectionStep::Disconnect:
            if (origin_ == Origin::WifiOff) {
                Remember(std::string(), switching_.empty() ? state_.wirelessAddress : switching_);
                state_.wirelessAddress.clear();
                switching_.clear();
                if (state_.onUsb) {
                    Run(ConnectionStep::TransportPause);
                } else {
                    Settle(Diagnose(HeadsetHealth::NoHeadset));
                }
                return;
            }
            lastOffline_ = false;
            RunOn(ConnectionStep::Connect, state_.wirelessAddress);
            return;
        case ConnectionStep::SwitchToUsb:
            // Not told (the Wi-Fi side asleep, the cable gone meanwhile): its adb may still
            // listen on the network, so it is told over the cable when that comes.
            usbPending_ = !result.ok;
            if (origin_ == Origin::Learn) {
                if (!result.ok) {
                    EndLearning();
                    return;
                }
                // Its adb restarts, and its USB forward with it.
                learnSwitched_ = true;
                Run(ConnectionStep::TransportPause);
                return;
            }
            RunOn(ConnectionStep::Disconnect,
                  switching_.empty() ? state_.wirelessAddress : switching_);
            return;
        case ConnectionStep::ListDevices:
            AfterWifiListing(result);
            return;
        case ConnectionStep::Forward: {
            if (result.adb.Succeeded()) {
                Run(ConnectionStep::CheckService);
                return;
            }
            if (origin_ == Origin::WifiOn) {
                AbandonWifiOn(kWifiConnectFailed, true);
                return;
            }
            Diagnosis refused =
                Diagnose(!result.adb.started                 ? HeadsetHealth::AdbMissing
                         : ForwardFoundPortTaken(result.adb) ? HeadsetHealth::PortTaken
                                                             : HeadsetHealth::ForwardFailed);
            refused.portOwner = result.portOwner;
            Settle(refused);
            return;
        }
        case ConnectionStep::CheckService:
            if (origin_ == Origin::Keepalive) {
                if (result.ok) {
                    ShowSettled();
                    ScheduleKeepalive();
                } else if (state_.onUsb) {
                    Begin(Origin::Recheck, ConnectionActivity::Idle);
                } else {
                    BeginWifi(Origin::Wifi, ConnectionActivity::Idle);
                }
                return;
            }
            if (result.ok) {
                SettleWifi(HeadsetHealth::Ready);
            } else if (origin_ == Origin::WifiOn) {
                AbandonWifiOn(kWifiConnectFailed, true);
            } else {
                SettleWifi(HeadsetHealth::ServiceSilent);
            }
            return;
        case ConnectionStep::ReadVersion:
            AfterVersion(result.version);
            return;
        case ConnectionStep::ArrivalPause:
        case ConnectionStep::RestartService:
            return;
    }
}

void ConnectionCore::AfterWifiListing(const StepResult& result) {
    const std::string& address = origin_ == Origin::WifiOn ? switching_ : state_.wirelessAddress;
    const AdbDevice* side = nullptr;
    const std::vector<AdbDevice> devices =
        result.adb.Succeeded() ? ParseAdbDevices(result.adb.output) : std::vector<AdbDevice>();
    for (const AdbDevice& device : devices) {
        if (device.serial == address) side = &device;
    }
    if (side != nullptr && side->state == "device") {
        RunOn(ConnectionStep::Forward, address);
        return;
    }
    if (origin_ == Origin::WifiOn) {
        AbandonWifiOn(kWifiConnectFailed, true);
        return;
    }
    if (!result.adb.started) {
        Settle(Diagnose(HeadsetHealth::AdbMissing));
    } else if (side == nullptr) {
        SettleWifi(HeadsetHealth::WifiUnreachable);
    } else if (side->state == "unauthorized") {
        SettleWifi(HeadsetHealth::Unauthorized);
    } else {
        SettleWifi(HeadsetHealth::WifiOffline);
    }
}

void ConnectionCore::SettleWifi(HeadsetHealth health) {
    lastOffline_ = health == HeadsetHealth::WifiOffline;
    Settle(Diagnose(health));
}

void ConnectionCore::AbandonWifiOn(const char* box, bool switched) {
    ShowBox(box);
    if (!switched) {
        // Nothing was changed on the headset: it is as it was, on USB.
        state_.activity = ConnectionActivity::Idle;
        Publish();
        return;
    }
    // Its adb listens on TCP now, reachable by anyone on its network: undo that, then forward
    // over the cable again.
    origin_ = Origin::WifiOff;
    state_.activity = ConnectionActivity::SwitchingToUsb;
    Publish();
    RunOn(ConnectionStep::SwitchToUsb, UsbDevice());
}

void ConnectionCore::StartLearning() {
    learnDue_ = false;
    learnSwitched_ = false;
    origin_ = Origin::Learn;
    if (state_.wirelessAddress.empty()) {
        // Only due for an earlier way back to USB that did not reach the headset.
        RunOn(ConnectionStep::SwitchToUsb, UsbDevice());
        return;
    }
    RunOn(ConnectionStep::ReadAddress, UsbDevice());
}

void ConnectionCore::EndLearning() {
    if (!learnSwitched_) {
        ShowSettled();
        return;
    }
    // The switch restarted the headset's adb, and its USB forward with it.
    learnSwitched_ = false;
    Begin(Origin::Recheck, ConnectionActivity::Idle);
}

void ConnectionCore::ShowSettled() {
    if (state_.activity == ConnectionActivity::Idle) return;
    state_.activity = ConnectionActivity::Idle;
    Publish();
}

bool ConnectionCore::SwitchUnderWay() const {
    return origin_ == Origin::WifiOn && Busy() && !switching_.empty() &&
           state_.wirelessAddress.empty();
}

std::optional<ConnectionStep> ConnectionCore::LeavingWifi() const {
    if (origin_ != Origin::WifiOff || !inFlight_) return std::nullopt;
    if (*inFlight_ != ConnectionStep::SwitchToUsb && *inFlight_ != ConnectionStep::Disconnect)
        return std::nullopt;
    return inFlight_;
}

void ConnectionCore::Remember(const std::string& address, const std::string& forget) {
    ConnectionAction action;
    action.kind = ConnectionAction::Kind::Remember;
    action.device = serial_;
    action.text = address;
    action.forget = forget;
    actions_.push_back(std::move(action));
}

}  // namespace lumo
