#include "device_link/connection_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "tests/support/adb_listings.h"

namespace lumo {
namespace {

using namespace test::adb_listings;
using namespace std::chrono_literals;
using Trace = std::vector<std::string>;
using Kind = ConnectionEvent::Kind;

// What the headset, adb and the service answer, as the steps find them.
struct World {
    bool adbRuns = true;
    std::string listing = kReady;
    bool restartOk = true;
    AdbBridge::Result forward{true, 0, ""};
    bool serviceAnswers = true;
    std::optional<std::string> version = "1.0.5";
};

std::string Describe(const ConnectionState& state) {
    static const char* const kActivities[] = {"idle", "preparing", "checking"};
    std::string text = std::string(state.connected ? "connected " : "not connected ") +
                       kActivities[static_cast<int>(state.activity)] + " " +
                       ToString(state.diagnosis.health);
    if (state.addressed) text += " at " + state.usbPath;
    if (state.awaitingReplug) text += " replug";
    if (state.update) text += " update " + state.update->before + "->" + state.update->after;
    return text;
}

// Drives the core as the connection's thread does, answering each step from the world, and
// writes down what the core asked for. A step named in `hold` is left unanswered: it is still
// running when the next event comes.
class Driver {
  public:
    ConnectionCore core{12580, 2000ms};
    World world;
    Trace trace;
    std::vector<ConnectionState> published;
    std::optional<ConnectionAction> held;
    std::optional<ConnectionStep> hold;

    void Send(Kind kind, bool onUsb = false, std::string version = {}, bool installed = false) {
        ConnectionEvent event;
        event.kind = kind;
        event.onUsb = onUsb;
        event.version = std::move(version);
        event.installed = installed;
        Carry(core.Handle(event));
    }
    // Answers the held step now (as a step that was running when the event came).
    void Release() {
        ASSERT_TRUE(held.has_value());
        const ConnectionAction action = *held;
        held.reset();
        Carry(core.Handle(Done(action)));
    }
    // Runs the re-check the core asked for.
    void Recheck() { Send(Kind::RecheckDue); }
    Trace Take() { return std::exchange(trace, {}); }

  private:
    ConnectionEvent Done(const ConnectionAction& action) {
        ConnectionEvent event;
        event.kind = Kind::StepDone;
        event.result.step = action.step;
        event.result.ticket = action.ticket;
        switch (action.step) {
            case ConnectionStep::ArrivalPause:
                break;
            case ConnectionStep::ListDevices:
                event.result.adb =
                    world.adbRuns ? AdbBridge::Result{true, 0, world.listing} : AdbBridge::Result{};
                break;
            case ConnectionStep::RestartService:
                event.result.ok = world.adbRuns && world.restartOk;
                break;
            case ConnectionStep::Forward:
                event.result.adb = world.adbRuns ? world.forward : AdbBridge::Result{};
                break;
            case ConnectionStep::CheckService:
                event.result.ok = world.serviceAnswers;
                break;
            case ConnectionStep::ReadVersion:
                event.result.version = world.serviceAnswers ? world.version : std::nullopt;
                break;
        }
        return event;
    }

    void Carry(std::vector<ConnectionAction> actions) {
        while (!actions.empty()) {
            std::vector<ConnectionAction> next;
            for (const ConnectionAction& action : actions) {
                switch (action.kind) {
                    case ConnectionAction::Kind::Publish:
                        published.push_back(action.state);
                        trace.push_back("show: " + Describe(action.state) +
                                        (action.notify ? " notify" : ""));
                        break;
                    case ConnectionAction::Kind::ShowBox:
                        trace.push_back("box: " + action.text);
                        break;
                    case ConnectionAction::Kind::Recheck:
                        trace.push_back(action.delay.count() > 0
                                            ? "recheck " + std::to_string(action.delay.count())
                                            : "recheck off");
                        break;
                    case ConnectionAction::Kind::RunStep:
                        trace.push_back(std::string(ToString(action.step)) +
                                        (action.device.empty() ? "" : " -s " + action.device));
                        if (hold && *hold == action.step) {
                            hold.reset();
                            held = action;
                            break;
                        }
                        next = core.Handle(Done(action));
                        break;
                }
            }
            actions = std::move(next);
        }
    }
};

const Trace kArrivalSteps = {"recheck off", "show: not connected preparing no headset",
                             "pause",       "devices",
                             "restart",     "forward",
                             "check"};

Trace Join(Trace first, const Trace& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Every state any row publishes: the title and the status line can never disagree.
void ExpectOneTruth(const std::vector<ConnectionState>& published) {
    for (const ConnectionState& state : published) {
        SCOPED_TRACE(Describe(state));
        if (state.connected) {
            EXPECT_EQ(state.diagnosis.health, HeadsetHealth::Ready);
        }
        if (state.activity == ConnectionActivity::Idle) {
            EXPECT_EQ(state.connected, state.diagnosis.health == HeadsetHealth::Ready);
        }
        if (!state.onUsb) {
            EXPECT_FALSE(state.connected);
        }
    }
}

struct Row {
    const char* what;
    std::function<void(Driver&)> run;
    Trace expected;  // the whole trace from the start
};

TEST(ConnectionCore, EventSequences) {
    const Row rows[] = {
        {"start without the headset",
         [](Driver& d) { d.Send(Kind::Start, false); },
         {"show: not connected idle no headset"}},
        {"start with the headset: prepared at once, without the arrival's pause",
         [](Driver& d) { d.Send(Kind::Start, true); },
         {"recheck off", "show: not connected preparing no headset", "devices", "restart",
          "forward", "check", "show: connected idle ready notify"}},
        {"start with the headset whose service restart fails: the start-up box",
         [](Driver& d) {
             d.world.restartOk = false;
             d.Send(Kind::Start, true);
         },
         {"recheck off", "show: not connected preparing no headset", "devices", "restart",
          "box: Create adb process failed!", "show: not connected idle service silent",
          "recheck 2000"}},
        {"arrival: the no-headset text goes at once, connected after the steps",
         [](Driver& d) {
             d.Send(Kind::Start, false);
             d.Send(Kind::Arrival);
         },
         Join({"show: not connected idle no headset"},
              Join(kArrivalSteps, {"show: connected idle ready notify"}))},
        {"a phone beside the headset: every command names the headset's port, never the phone",
         [](Driver& d) {
             d.world.listing = kPhoneAndHeadset;
             d.Send(Kind::Arrival);
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices",
          "restart -s usb:1-2", "forward -s usb:1-2", "check",
          "show: connected idle ready at usb:1-2 notify"}},
        {"two headsets cannot be told apart by a command",
         [](Driver& d) {
             d.world.listing = kTwoHeadsets;
             d.Send(Kind::Arrival);
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices",
          "show: not connected idle several devices"}},
        {"unauthorized: no adb step, no box; looked at again until allowed, then prepared",
         [](Driver& d) {
             d.world.listing = kUnauthorized;
             d.Send(Kind::Arrival);
             d.Recheck();
             d.world.listing = kReady;
             d.Recheck();
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices",
          "show: not connected idle unauthorized", "recheck 2000", "devices",
          "show: not connected idle unauthorized", "recheck 2000", "devices", "restart", "forward",
          "check", "show: connected idle ready notify"}},
        {"on USB but not listed: USB debugging is off",
         [](Driver& d) {
             d.world.listing = kPhoneOnly;
             d.Send(Kind::Arrival);
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices",
          "show: not connected idle not listed", "recheck 2000"}},
        {"arrival whose service restart fails: the arrival's box, never connected",
         [](Driver& d) {
             d.world.restartOk = false;
             d.Send(Kind::Arrival);
         },
         Join({"recheck off", "show: not connected preparing no headset", "pause", "devices",
               "restart"},
              {"box: Create adb server restart process failed!",
               "show: not connected idle service silent", "recheck 2000"})},
        {"adb missing: the restart is tried and its box shown",
         [](Driver& d) {
             d.world.adbRuns = false;
             d.Send(Kind::Arrival);
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices", "restart",
          "box: Create adb server restart process failed!",
          "show: not connected idle adb missing"}},
        {"a forward that does not start: its box",
         [](Driver& d) {
             d.world.forward = AdbBridge::Result{};
             d.Send(Kind::Arrival);
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices", "restart",
          "forward", "box: Create adb forward process failed!",
          "show: not connected idle adb missing"}},
        {"a failed forward never connects, though something would answer on the port",
         [](Driver& d) {
             d.world.forward = AdbBridge::Result{true, 1, kForwardClosed};
             d.Send(Kind::Arrival);
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices", "restart",
          "forward", "show: not connected idle forward failed", "recheck 2000"}},
        {"a service slow to start: looked at again after 2, 4, 8, then every 30 s, without a "
         "restart",
         [](Driver& d) {
             d.world.serviceAnswers = false;
             d.Send(Kind::Arrival);
             d.Take();
             for (int i = 0; i < 4; ++i) d.Recheck();
             d.world.serviceAnswers = true;
             d.Recheck();
         },
         {"devices", "forward", "check", "show: not connected idle service silent", "recheck 4000",
          "devices", "forward", "check", "show: not connected idle service silent", "recheck 8000",
          "devices", "forward", "check", "show: not connected idle service silent", "recheck 30000",
          "devices", "forward", "check", "show: not connected idle service silent", "recheck 30000",
          "devices", "forward", "check", "show: connected idle ready notify"}},
        {"removal during the preparation: the steps' late result is passed over",
         [](Driver& d) {
             d.hold = ConnectionStep::RestartService;
             d.Send(Kind::Arrival);
             d.Send(Kind::Removal);
             d.world.restartOk = false;
             d.Release();
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices", "restart",
          "recheck off", "show: not connected idle no headset notify"}},
        {"re-plugged during the preparation: prepared once more, connected once",
         [](Driver& d) {
             d.hold = ConnectionStep::Forward;
             d.Send(Kind::Arrival);
             d.Send(Kind::Arrival);
             d.Release();
         },
         Join({"recheck off", "show: not connected preparing no headset", "pause", "devices",
               "restart", "forward"},
              Join(kArrivalSteps, {"show: connected idle ready notify"}))},
        {"a second arrival while connected tells the pages again; a removal while not connected "
         "too",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Take();
             d.Send(Kind::Arrival);
             d.Send(Kind::Removal);
             d.Send(Kind::Removal);
         },
         {"recheck off", "show: connected preparing ready", "pause", "devices", "restart",
          "forward", "check", "show: connected idle ready notify", "recheck off",
          "show: not connected idle no headset notify", "recheck off",
          "show: not connected idle no headset notify"}},
        {"check again finds an arrival the watcher missed",
         [](Driver& d) {
             d.Send(Kind::Start, false);
             d.Send(Kind::CheckAgain, true);
         },
         {"show: not connected idle no headset", "recheck off",
          "show: not connected checking no headset", "devices", "restart", "forward", "check",
          "show: connected idle ready notify"}},
        {"check again finds the headset gone from USB",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Take();
             d.Send(Kind::CheckAgain, false);
         },
         {"recheck off", "show: not connected idle no headset notify"}},
        {"check again while a re-check of its own runs: it follows",
         [](Driver& d) {
             d.world.listing = kUnauthorized;
             d.Send(Kind::Arrival);
             d.Take();
             d.hold = ConnectionStep::ListDevices;
             d.Recheck();
             d.Send(Kind::CheckAgain, true);
             d.world.listing = kReady;
             d.Release();
         },
         {"devices", "show: not connected checking unauthorized", "restart", "forward", "check",
          "show: connected idle ready notify"}},
        {"the service stops while connected: not connected after the request's box, and back by "
         "itself",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Take();
             d.world.serviceAnswers = false;
             d.Send(Kind::ServiceLost);
             d.world.serviceAnswers = true;
             d.Recheck();
         },
         {"recheck off", "show: connected checking ready", "devices", "forward", "check",
          "show: not connected idle service silent notify", "recheck 2000", "devices", "forward",
          "check", "show: connected idle ready notify"}},
        {"a request that fails while not connected changes nothing",
         [](Driver& d) {
             d.Send(Kind::Start, false);
             d.Send(Kind::ServiceLost);
         },
         {"show: not connected idle no headset"}},
        {"updater start, removal, the headset back, the updater ends: the version is read afresh",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Send(Kind::UpdaterStarted, false, "1.0.5");
             d.Send(Kind::Removal);
             d.world.version = "1.0.6";
             d.Send(Kind::Arrival);
             d.Take();
             d.Send(Kind::UpdaterEnded, false, {}, true);
         },
         {"version", "show: connected idle ready update 1.0.5->1.0.6"}},
        {"the updater ends while the headset is away: the line comes when it answers again",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Send(Kind::UpdaterStarted, false, "1.0.5");
             d.Send(Kind::Removal);
             d.Send(Kind::UpdaterEnded, false, {}, true);
             d.Take();
             d.Send(Kind::Arrival);
         },
         Join(kArrivalSteps, {"show: connected idle ready notify", "version",
                              "show: connected idle ready update 1.0.5->1.0.5"})},
        {"an updater that installed nothing is not followed",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Send(Kind::UpdaterStarted, false, "1.0.5");
             d.Send(Kind::UpdaterEnded, false, {}, false);
             d.Send(Kind::Removal);
             d.Take();
             d.Send(Kind::Arrival);
         },
         Join(kArrivalSteps, {"show: connected idle ready notify"})},
        {"no removal yet: an update is not judged before the headset has restarted",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Send(Kind::UpdaterStarted, false, "1.0.5");
             d.Take();
             d.Send(Kind::UpdaterEnded, false, {}, true);
         },
         {}},
        {"a version query that fails says nothing of the update",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Send(Kind::UpdaterStarted, false, "1.0.5");
             d.Send(Kind::Removal);
             d.Send(Kind::UpdaterEnded, false, {}, true);
             d.world.version.reset();
             d.Take();
             d.Send(Kind::Arrival);
         },
         Join(kArrivalSteps, {"show: connected idle ready notify", "version"})},
        {"the rule installed: the line asks for a re-plug until one comes, then the headset "
         "connects",
         [](Driver& d) {
             d.world.listing = kNoPermissionMissingRules;
             d.Send(Kind::Arrival);
             d.Take();
             d.Send(Kind::RuleInstalled);
             d.Recheck();
             d.world.listing = kReady;
             d.Send(Kind::Removal);
             d.Send(Kind::Arrival);
         },
         Join({"show: not connected idle no permission replug", "devices",
               "show: not connected idle no permission replug", "recheck 2000", "devices",
               "show: not connected idle no permission replug", "recheck 2000", "recheck off",
               "show: not connected idle no headset notify"},
              Join(kArrivalSteps, {"show: connected idle ready notify"}))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Driver d;
        row.run(d);
        EXPECT_EQ(d.trace, row.expected);
        EXPECT_FALSE(d.held.has_value()) << "a held step was never answered";
        ExpectOneTruth(d.published);
    }
}

TEST(ConnectionCore, RuleInstalledOnlyMattersWhileAdbRefusesTheHeadset) {
    Driver d;
    d.Send(Kind::Arrival);
    d.Take();
    d.Send(Kind::RuleInstalled);
    EXPECT_EQ(d.Take(), Trace{});
    EXPECT_FALSE(d.core.State().awaitingReplug);
    // Once adb lets the headset in, the re-plug is no longer asked for.
    d.world.listing = kNoPermissionUdev;
    d.Send(Kind::CheckAgain, true);
    d.Send(Kind::RuleInstalled);
    d.world.listing = kUnauthorized;
    d.Recheck();
    EXPECT_FALSE(d.core.State().awaitingReplug);
    EXPECT_EQ(d.core.State().diagnosis.health, HeadsetHealth::Unauthorized);
}

}  // namespace
}  // namespace lumo
