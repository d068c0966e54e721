#include "device_link/connection_core.h"

#include <algorithm>
#include <array>

#include "device_link/adb_devices.h"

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
            if (event.onUsb) {
                Begin(Origin::Startup, ConnectionActivity::Preparing);
            } else {
                origin_ = Origin::Startup;
                Settle(Diagnose(HeadsetHealth::NoHeadset));
            }
            break;
        case Kind::Arrival:
            state_.onUsb = true;
            state_.awaitingReplug = false;
            state_.update.reset();
            Begin(Origin::Arrival, ConnectionActivity::Preparing);
            break;
        case Kind::Removal:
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
            state_.diagnosis = Diagnose(HeadsetHealth::NoHeadset);
            state_.connected = false;
            // The pages are told on every removal, connected or not.
            Publish(true);
            break;
        case Kind::CheckAgain:
            if (Busy()) {
                // A re-check of its own is under way and is as fresh as the user's would be:
                // it is shown as the user's. Anything else already says what it does.
                if (origin_ == Origin::Recheck && state_.activity == ConnectionActivity::Idle) {
                    state_.activity = ConnectionActivity::Checking;
                    Publish();
                }
                break;
            }
            state_.onUsb = event.onUsb;
            if (event.onUsb) {
                Begin(Origin::CheckAgain, ConnectionActivity::Checking);
            } else {
                origin_ = Origin::CheckAgain;
                restarted_ = false;
                CancelRecheck();
                Settle(Diagnose(HeadsetHealth::NoHeadset));
            }
            break;
        case Kind::RecheckDue:
            if (!Busy() && state_.onUsb) Begin(Origin::Recheck, ConnectionActivity::Idle);
            break;
        case Kind::ServiceLost:
            if (!Busy() && state_.connected)
                Begin(Origin::ServiceLost, ConnectionActivity::Checking);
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
    inFlight_ = step;
    ConnectionAction action;
    action.kind = ConnectionAction::Kind::RunStep;
    action.step = step;
    action.ticket = ++ticket_;
    if (step == ConnectionStep::RestartService || step == ConnectionStep::Forward)
        action.device = target_;
    actions_.push_back(std::move(action));
}

void ConnectionCore::OnStep(const StepResult& result) {
    if (!inFlight_ || *inFlight_ != result.step || result.ticket != ticket_) return;
    inFlight_.reset();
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
    if (!version || !update_) return;
    state_.update = UpdateOutcome{update_->before, *version};
    update_.reset();
    Publish();
}

void ConnectionCore::Settle(Diagnosis diagnosis) {
    diagnosis.port = port_;
    const bool wasConnected = state_.connected;
    state_.activity = ConnectionActivity::Idle;
    state_.diagnosis = diagnosis;
    state_.connected = diagnosis.health == HeadsetHealth::Ready;
    if (diagnosis.health != HeadsetHealth::NoPermission) state_.awaitingReplug = false;
    // An arrival ends by telling the pages, even when they were told so before.
    const bool notify =
        state_.connected != wasConnected || (state_.connected && origin_ == Origin::Arrival);
    Publish(notify);
    if (state_.connected) {
        silentRechecks_ = 0;
        if (UpdateDue()) Run(ConnectionStep::ReadVersion);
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
    if (!state_.onUsb) return;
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
