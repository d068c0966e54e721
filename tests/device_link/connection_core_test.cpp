/*
 * Runs ConnectionCore against a simulated headset, adb and service, and compares the text trace of
 * what it asks for. Driver sends an event to the core, carries out the actions that come back,
 * answers the steps from World and feeds the results in again until nothing more is asked. Steps
 * also change World, so a switch to TCP early in a row decides whether a later connect succeeds.
 * Rows steer this by changing World between events and by holding one step open while another
 * event arrives. Pauses and re-checks are just trace entries; no time passes.
 */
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
    // When false, listing and forwarding give a default Result and the restart fails, whatever
    // restartOk and forward say.
    bool adbRuns = true;
    std::string listing = kReady;
    bool restartOk = true;
    // Started, exit code 0, no output. A default Result stands for a command that never started,
    // and {true, 1, text} for one that ran and failed; the core treats the two differently.
    AdbBridge::Result forward{true, 0, ""};
    bool serviceAnswers = true;
    std::optional<std::string> version = "1.0.5";
    // The Wi-Fi side: the headset's address, whether its adb listens on TCP and its network
    // reaches the PC, and the address adb holds a transport to (kept, offline, when it drops).
    std::optional<std::string> wifiAddress = "192.168.1.23";
    bool tcpipOk = true;
    // Set by the SwitchToTcp step and cleared by a SwitchToUsb that reaches the headset. Rows that
    // begin with a headset already on TCP set it by hand.
    bool tcpMode = false;
    bool wifiUp = true;
    // Outlives a drop of wifiUp: of the steps, only Disconnect empties it. That is how a dead
    // address can stay in the listing as offline.
    std::string transport;

    // adb's listing: the USB part, and the Wi-Fi side's line when adb holds a transport to it.
    std::string Listing() const {
        if (transport.empty()) return listing;
        std::string line = transport;
        line.resize(22, ' ');
        line += wifiUp && tcpMode ? " device product:lumo model:Lumo_VR device:lumo transport_id:9"
                                  : " offline transport_id:9";
        // Counts on the listing ending with a blank line: its last newline is cut so that the new
        // line joins the devices, and the blank line is put back after it.
        return listing.substr(0, listing.size() - 1) + line + "\n\n";
    }
    // "adb -s <device> usb": reaches the headset's daemon over the cable, or over the Wi-Fi
    // transport adb holds when that answers.
    bool SwitchToUsb(const std::string& device) {
        // rfind with position 0 is a prefix test. Over the cable the headset must be listed as a
        // ready device; over Wi-Fi the address must be the transport held, and it must answer.
        // Success clears tcpMode, so the same call over Wi-Fi fails the second time, and a
        // transport still held then lists as offline.
        const bool reached = device.rfind("usb:", 0) == 0
                                 ? listing.find("device usb:1-2") != std::string::npos
                                 : device == transport && wifiUp && tcpMode;
        if (reached) tcpMode = false;
        return reached;
    }
    // True means that adb holds a transport, not that the headset answers: with wifiUp false and
    // the transport kept, this still succeeds, and only the listing that follows shows offline.
    bool Connect(const std::string& address) {
        // adb answers "already connected" for a transport it still holds, even an offline one.
        if (address == transport) return true;
        // The address is tested for presence before it is dereferenced. A new transport needs the
        // network up, adb on TCP and the headset's current address, so an old address fails once
        // the headset has moved.
        if (!wifiUp || !tcpMode || !wifiAddress || address != *wifiAddress + ":5555") return false;
        transport = address;
        return true;
    }
};

// Writes the state as one line for the traces. The array is indexed by the enum's number, so its
// words must stay in the order of ConnectionActivity. The optional parts appear only when set,
// which makes their absence part of what a row checks: "show: connected idle ready" also says no
// port, no re-plug, no update and no Wi-Fi address.
std::string Describe(const ConnectionState& state) {
    static const char* const kActivities[] = {"idle", "preparing", "checking", "to-wifi", "to-usb"};
    std::string text = std::string(state.connected ? "connected " : "not connected ") +
                       kActivities[static_cast<int>(state.activity)] + " " +
                       ToString(state.diagnosis.health);
    if (state.addressed) text += " at " + state.usbPath;
    if (state.awaitingReplug) text += " replug";
    if (state.update) text += " update " + state.update->before + "->" + state.update->after;
    if (!state.wirelessAddress.empty()) text += " wifi " + state.wirelessAddress;
    if (state.overWifi) text += " over-wifi";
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
    // Not emptied by Take, so ExpectOneTruth sees the states of a row's set-up as well.
    std::vector<ConnectionState> published;
    std::optional<ConnectionAction> held;
    // Works once: the first matching step clears it, so the same step asked for again is answered
    // normally.
    std::optional<ConnectionStep> hold;

    // Returns only when the core asks for nothing more or a step is held. A change a row makes to
    // the world therefore counts from the next event or answer on.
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
        // The answer is made from the world as it is now, not as it was when the step was asked
        // for. The copy is taken and held cleared before Carry, because a follow-up step may be
        // held in turn.
        const ConnectionAction action = *held;
        held.reset();
        Carry(core.Handle(Done(action)));
    }
    // The remembered address gives the core a Wi-Fi side before anything is read from a headset.
    // With kWifi, the cable in and tcpMode false, the address read over USB matches it, the first
    // connect fails, and so the core asks for tcpip and connects again.
    void StartWith(bool onUsb, const std::string& remembered) {
        ConnectionEvent event;
        event.kind = Kind::Start;
        event.onUsb = onUsb;
        event.address = remembered;
        Carry(core.Handle(event));
    }
    // An event that cuts the step in progress short, as the connection's USB events and the
    // switch back to USB do: the held step's result is dropped, never reported.
    void Cut(Kind kind) {
        // Dropped without calling Done, so the step's effect on the world does not happen either:
        // a SwitchToUsb cut here leaves tcpMode as it was.
        held.reset();
        Send(kind);
    }
    // Runs the re-check the core asked for.
    void Recheck() { Send(Kind::RecheckDue); }
    Trace Take() { return std::exchange(trace, {}); }

  private:
    ConnectionEvent Done(const ConnectionAction& action) {
        ConnectionEvent event;
        event.kind = Kind::StepDone;
        event.result.step = action.step;
        // The ticket goes back unchanged, which lets the core tell a late result from that of the
        // step it is waiting for.
        event.result.ticket = action.ticket;
        switch (action.step) {
            case ConnectionStep::ArrivalPause:
                break;
            case ConnectionStep::ListDevices:
                event.result.adb = world.adbRuns ? AdbBridge::Result{true, 0, world.Listing()}
                                                 : AdbBridge::Result{};
                break;
            case ConnectionStep::ReadAddress:
                event.result.address = world.wifiAddress;
                break;
            case ConnectionStep::SwitchToTcp:
                world.tcpMode = world.tcpipOk;
                event.result.ok = world.tcpipOk;
                break;
            case ConnectionStep::TransportPause:
                break;
            case ConnectionStep::Connect:
                // The command itself counts as having run; only ok says whether adb holds a
                // transport afterwards.
                event.result.adb = AdbBridge::Result{true, 0, ""};
                event.result.ok = world.Connect(action.device);
                break;
            case ConnectionStep::Disconnect:
                world.transport.clear();
                event.result.ok = true;
                break;
            case ConnectionStep::SwitchToUsb:
                event.result.ok = world.SwitchToUsb(action.device);
                break;
            case ConnectionStep::RestartService:
                event.result.ok = world.adbRuns && world.restartOk;
                break;
            case ConnectionStep::Forward:
                event.result.adb = world.adbRuns ? world.forward : AdbBridge::Result{};
                break;
            case ConnectionStep::CheckService:
                // Not tied to wifiUp or tcpMode, so rows that silence a connected Wi-Fi side clear
                // serviceAnswers as well.
                event.result.ok = world.serviceAnswers;
                break;
            case ConnectionStep::ReadVersion:
                event.result.version = world.serviceAnswers ? world.version : std::nullopt;
                break;
        }
        return event;
    }

    // Works through the core's actions in batches until one brings no follow-up. Entries are
    // written in the order of the batch, and a step is logged before it is answered. Since next is
    // assigned and not added to, a batch may hold at most one step to run; a second one's
    // follow-ups would replace the first's.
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
                    case ConnectionAction::Kind::Remember:
                        trace.push_back(
                            (action.text.empty()
                                 ? "forget " + action.forget
                                 : "remember " + action.text +
                                       (action.forget.empty() ? "" : " forget " + action.forget)) +
                            " of " + action.device);
                        break;
                    case ConnectionAction::Kind::Recheck:
                        // A delay of zero calls off the re-check that was pending.
                        trace.push_back(action.delay.count() > 0
                                            ? "recheck " + std::to_string(action.delay.count())
                                            : "recheck off");
                        break;
                    case ConnectionAction::Kind::RunStep:
                        trace.push_back(std::string(ToString(action.step)) +
                                        (action.device.empty() ? "" : " -s " + action.device));
                        // The step stays in the trace, but next is left empty, so the loop ends
                        // after this batch and control goes back to the row, which must later call
                        // Release or Cut.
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

// What an arrival brings from a state without connection when a single device is listed: no -s is
// added, and the rows append how it ends.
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
    // Ready without connected is allowed only while work is in progress, so the equality is asked
    // of idle states alone. The last two checks tie the state to its route: without USB and
    // without a Wi-Fi address there is no connection, and an idle state over Wi-Fi must carry a
    // diagnosis made for that address.
    for (const ConnectionState& state : published) {
        SCOPED_TRACE(Describe(state));
        if (state.connected) {
            EXPECT_EQ(state.diagnosis.health, HeadsetHealth::Ready);
        }
        if (state.activity == ConnectionActivity::Idle) {
            EXPECT_EQ(state.connected, state.diagnosis.health == HeadsetHealth::Ready);
        }
        if (!state.onUsb && state.wirelessAddress.empty()) {
            EXPECT_FALSE(state.connected);
        }
        if (state.overWifi && state.activity == ConnectionActivity::Idle) {
            EXPECT_EQ(state.diagnosis.address, state.wirelessAddress);
        }
    }
}

struct Row {
    const char* what;
    std::function<void(Driver&)> run;
    // A row that calls Take drops what was written before, and its list then begins after that
    // call.
    Trace expected;  // the whole trace from the start
};

// Each row from a fresh core: its whole trace, no step left unanswered, one truth throughout.
template <size_t N>
void RunRows(const Row (&rows)[N]) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new Driver for each row, so no world, pending step or remembered address carries over.
        Driver d;
        row.run(d);
        EXPECT_EQ(d.trace, row.expected);
        EXPECT_FALSE(d.held.has_value()) << "a held step was never answered";
        EXPECT_FALSE(d.core.Busy()) << "a step was left without an answer";
        ExpectOneTruth(d.published);
    }
}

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
             // The failed restart ends the run: no forward and no check follow. The same failure
             // after an arrival has a different box text.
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
             // Two devices in the listing bring -s usb:1-2 into the restart and the forward; with
             // one device they go without it.
             d.world.listing = kPhoneAndHeadset;
             d.Send(Kind::Arrival);
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices",
          "restart -s usb:1-2", "forward -s usb:1-2", "check",
          "show: connected idle ready at usb:1-2 notify"}},
        {"two headsets cannot be told apart by a command",
         [](Driver& d) {
             // No restart, forward or re-check follows, so only a new event gets the core going
             // again.
             d.world.listing = kTwoHeadsets;
             d.Send(Kind::Arrival);
         },
         {"recheck off", "show: not connected preparing no headset", "pause", "devices",
          "show: not connected idle several devices"}},
        {"unauthorized: no adb step, no box; looked at again until allowed, then prepared",
         [](Driver& d) {
             d.world.listing = kUnauthorized;
             d.Send(Kind::Arrival);
             // The delay stays at 2000 here, unlike for a silent service. Once adb lets the
             // headset in, the full preparation runs, restart included, because none was done
             // before.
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
             // A listing that never started does not stop the run; the restart's failure does. No
             // re-check follows, as none does when the forward never starts.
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
             // Unlike a forward that never started, one that ran and exited with 1 shows no box
             // and gets a re-check. World still has serviceAnswers set, yet no check is asked for.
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
             // The arrival already asked for 2000, which Take dropped. These four re-checks ask
             // for 4000, 8000, 30000 and 30000, and the fifth finds the service.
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
             // Set while the restart is held, so Release reports a failure. Neither the box nor
             // the silent-service text may appear after the removal.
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
             // The first run's forward succeeds here but leads to no check; the whole sequence
             // starts over, and only its end is shown as connected.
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
             // Connected stays on show during this second preparation, and its end notifies
             // although the headset was connected all along.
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
             // The flag tells the core that the headset is on USB. The run is shown as checking
             // and has no arrival pause, but it restarts the service, as nothing was prepared yet.
             d.Send(Kind::CheckAgain, true);
         },
         {"show: not connected idle no headset", "recheck off",
          "show: not connected checking no headset", "devices", "restart", "forward", "check",
          "show: connected idle ready notify"}},
        {"check again finds the headset gone from USB",
         [](Driver& d) {
             d.Send(Kind::Arrival);
             d.Take();
             // World still lists the headset as ready, but the false flag decides and no step is
             // run.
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
             // The held listing is answered as kReady, and that one answer serves the check as
             // well: devices is not asked for a second time.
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
             // A lost service is looked into with listing, forward and check but no restart. The
             // failing check takes the connection down with a notify, and the re-check brings it
             // back.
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
             // The headset is already back with the new version when the updater ends, so that
             // event needs just the version step; the value before came with UpdaterStarted.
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
             // Nothing can be asked of an absent headset, so the version waits for the next
             // connection. The world's version is unchanged here, and the line still appears, as
             // 1.0.5->1.0.5.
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
             // Without a removal since the start, the headset would still report what it ran
             // before, so nothing at all is asked or shown.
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
             // The rule's event lists the devices again at once. The replug mark survives both
             // that listing and the re-check, since permission is still refused, and goes with the
             // removal.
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
    RunRows(rows);
}

// The headset on Wi-Fi, in adb's words: its serial there, and the USB listing once the cable
// is pulled.
constexpr const char* kWifi = "192.168.1.23:5555";
constexpr const char* kNewWifi = "192.168.1.40:5555";

// Connected over USB, then switched to Wi-Fi by the user.
void SwitchedToWifi(Driver& d) {
    d.Send(Kind::Start, true);
    d.Send(Kind::WirelessOn);
}

// Switched, then the cable pulled.
void WifiOnly(Driver& d) {
    SwitchedToWifi(d);
    // Emptied before the removal is sent, because the listing that the removal leads to is read
    // inside that Send.
    d.world.listing = kEmpty;
    d.Send(Kind::Removal);
}

const Trace kStartConnected = {
    "recheck off", "show: not connected preparing no headset", "devices", "restart", "forward",
    "check",       "show: connected idle ready notify"};

// The address is read first, while the cable is the route. The pause gives the headset's adb time
// to come back, since tcpip restarts it. No notify at the end, because the connection never went
// away, and the last recheck 2000 keeps watch on the Wi-Fi side.
const Trace kSwitchSteps = {"recheck off",
                            "show: connected to-wifi ready",
                            "address -s usb:1-2",
                            "tcpip -s usb:1-2",
                            "transport pause",
                            "connect -s 192.168.1.23:5555",
                            "remember 192.168.1.23:5555 of 0123456789ABCDEF",
                            "devices",
                            "forward -s 192.168.1.23:5555",
                            "check",
                            "show: connected idle ready wifi 192.168.1.23:5555 over-wifi",
                            "recheck 2000"};

// Connect, list, forward and check over Wi-Fi, ending connected (notify: newly so).
Trace WifiChecked(bool notify, const char* address = kWifi) {
    // The notify is wanted only where the state before was not connected; after a pulled cable the
    // connection goes on under the new route.
    const std::string a = address;
    return {"recheck off",
            "connect -s " + a,
            "devices",
            "forward -s " + a,
            "check",
            "show: connected idle ready wifi " + a + " over-wifi" + (notify ? " notify" : ""),
            "recheck 2000"};
}

TEST(ConnectionCore, WirelessSequences) {
    const std::string unreachable =
        "show: not connected idle wifi unreachable wifi 192.168.1.23:5555 over-wifi";
    const Row rows[] = {
        {"wireless on: the address read over USB, adb to TCP, connected, forwarded over Wi-Fi, "
         "remembered",
         SwitchedToWifi, Join(kStartConnected, kSwitchSteps)},
        {"wireless on, then the cable pulled: still connected, the pages not told", WifiOnly,
         Join(Join(kStartConnected, kSwitchSteps),
              Join({"recheck off", "show: connected idle ready wifi 192.168.1.23:5555 over-wifi"},
                   WifiChecked(false)))},
        {"the transport drops: adb keeps it offline, reconnects pause longer each time up to a "
         "bound, and it comes back without a click",
         [](Driver& d) {
             WifiOnly(d);
             d.Take();
             d.world.wifiUp = false;
             d.world.serviceAnswers = false;
             // First pass: the check fails, connect succeeds on the transport still held, and the
             // listing says offline. The second pass disconnects that transport first, so connect
             // now fails outright. The delays run 500, 1000, 2000 and then stay at 2000; the fifth
             // pass succeeds and asks for no disconnect, as no transport is left.
             for (int i = 0; i < 4; ++i) d.Recheck();
             d.world.wifiUp = true;
             d.world.serviceAnswers = true;
             d.Recheck();
         },
         Join({"check", "recheck off", "connect -s 192.168.1.23:5555", "devices",
               "show: not connected idle wifi offline wifi 192.168.1.23:5555 over-wifi notify",
               "recheck 500", "recheck off", "disconnect -s 192.168.1.23:5555",
               "connect -s 192.168.1.23:5555", unreachable, "recheck 1000", "recheck off",
               "connect -s 192.168.1.23:5555", unreachable, "recheck 2000", "recheck off",
               "connect -s 192.168.1.23:5555", unreachable, "recheck 2000"},
              WifiChecked(true))},
        {"a new address while away: learned at the next USB arrival, used after the next pull",
         [](Driver& d) {
             WifiOnly(d);
             d.world.wifiUp = false;
             d.world.serviceAnswers = false;
             d.Recheck();
             d.Take();
             // It joined another network, and comes back on the cable.
             d.world.transport.clear();
             d.world.wifiAddress = "192.168.1.40";
             d.world.wifiUp = true;
             d.world.serviceAnswers = true;
             d.world.listing = kReady;
             // tcpMode is still set, so the new address connects without a tcpip step. The USB
             // preparation runs to its end first, and the new address is learned after it; while
             // the cable is in, no over-wifi is shown.
             d.Send(Kind::Arrival);
             d.world.listing = kEmpty;
             d.Send(Kind::Removal);
         },
         Join({"recheck off",
               "show: not connected preparing wifi offline wifi 192.168.1.23:5555 over-wifi",
               "pause", "devices", "restart", "forward", "check",
               "show: connected idle ready wifi 192.168.1.23:5555 notify", "address -s usb:1-2",
               "connect -s 192.168.1.40:5555",
               "remember 192.168.1.40:5555 forget 192.168.1.23:5555 of 0123456789ABCDEF",
               "show: connected idle ready wifi 192.168.1.40:5555", "recheck off",
               "show: connected idle ready wifi 192.168.1.40:5555"},
              WifiChecked(false, kNewWifi))},
        {"the headset restarted (its adb back on USB only): switched to TCP again at the arrival, "
         "and forwarded over the cable again",
         [](Driver& d) { d.StartWith(true, kWifi); },
         {"recheck off", "show: not connected preparing no headset wifi 192.168.1.23:5555",
          "devices", "restart", "forward", "check",
          "show: connected idle ready wifi 192.168.1.23:5555 notify", "address -s usb:1-2",
          "connect -s 192.168.1.23:5555", "tcpip -s usb:1-2", "transport pause",
          "connect -s 192.168.1.23:5555", "devices", "forward -s usb:1-2", "check",
          "show: connected idle ready at usb:1-2 wifi 192.168.1.23:5555"}},
        {"wireless off with the cable in: adb leaves TCP, the address is forgotten, USB rules "
         "again",
         [](Driver& d) {
             SwitchedToWifi(d);
             d.Take();
             // With the cable in, the command goes to usb:1-2 rather than the Wi-Fi transport.
             // Once that transport is disconnected, one device is left and the forward goes
             // without -s.
             d.Send(Kind::WirelessOff);
             d.world.listing = kEmpty;
             // The removal ends in no headset with no attempt to connect, which shows that the
             // address is no longer kept.
             d.Send(Kind::Removal);
         },
         {"recheck off", "show: connected to-usb ready wifi 192.168.1.23:5555 over-wifi",
          "usb -s usb:1-2", "disconnect -s 192.168.1.23:5555",
          "forget 192.168.1.23:5555 of 0123456789ABCDEF", "transport pause",
          "show: connected to-usb ready over-wifi", "devices", "forward", "check",
          "show: connected idle ready", "recheck off",
          "show: not connected idle no headset notify"}},
        {"wireless off without the cable: told over Wi-Fi, then no headset",
         [](Driver& d) {
             WifiOnly(d);
             d.Take();
             // The usb command must come before the disconnect, which drops the only route to the
             // headset.
             d.Send(Kind::WirelessOff);
         },
         {"recheck off", "show: connected to-usb ready wifi 192.168.1.23:5555 over-wifi",
          "usb -s 192.168.1.23:5555", "disconnect -s 192.168.1.23:5555",
          "forget 192.168.1.23:5555 of 0123456789ABCDEF",
          "show: not connected idle no headset notify"}},
        {"a headset not on Wi-Fi: said in a box, nothing changed on it",
         [](Driver& d) {
             d.world.wifiAddress.reset();
             SwitchedToWifi(d);
         },
         Join(kStartConnected,
              {"recheck off", "show: connected to-wifi ready", "address -s usb:1-2",
               std::string("box: ") + ConnectionCore::kNoWifiAddress,
               "show: connected idle ready"})},
        {"the Wi-Fi side out of reach after the switch: tried three times, then the switch is "
         "undone and the headset forwarded over USB again",
         [](Driver& d) {
             // The tcpip step itself succeeds, so the headset is left listening on TCP when the
             // third connect fails. That is why the way back sends usb over the cable and forwards
             // again instead of just stopping.
             d.world.wifiUp = false;
             SwitchedToWifi(d);
         },
         Join(kStartConnected, {"recheck off",
                                "show: connected to-wifi ready",
                                "address -s usb:1-2",
                                "tcpip -s usb:1-2",
                                "transport pause",
                                "connect -s 192.168.1.23:5555",
                                "transport pause",
                                "connect -s 192.168.1.23:5555",
                                "transport pause",
                                "connect -s 192.168.1.23:5555",
                                std::string("box: ") + ConnectionCore::kWifiConnectFailed,
                                "show: connected to-usb ready",
                                "usb -s usb:1-2",
                                "disconnect -s 192.168.1.23:5555",
                                "forget 192.168.1.23:5555 of 0123456789ABCDEF",
                                "transport pause",
                                "show: connected to-usb ready",
                                "devices",
                                "forward",
                                "check",
                                "show: connected idle ready"})},
        {"a start without the cable, a headset remembered: connected over Wi-Fi by itself",
         [](Driver& d) {
             d.world.listing = kEmpty;
             // No tcpip step runs in this row, so the headset must be on TCP from the start for
             // the connect to succeed.
             d.world.tcpMode = true;
             d.StartWith(false, kWifi);
         },
         Join({"recheck off", "show: not connected preparing no headset wifi 192.168.1.23:5555"},
              Join({"connect -s 192.168.1.23:5555", "devices", "forward -s 192.168.1.23:5555",
                    "check", "show: connected idle ready wifi 192.168.1.23:5555 over-wifi notify",
                    "recheck 2000"},
                   {}))},
        {"another headset on the cable (they share one serial), on Wi-Fi at another address: "
         "its adb is never switched to TCP by itself, and the remembered one stays",
         [](Driver& d) {
             d.world.wifiAddress = "192.168.1.40";
             d.StartWith(true, kWifi);
         },
         {"recheck off", "show: not connected preparing no headset wifi 192.168.1.23:5555",
          "devices", "restart", "forward", "check",
          "show: connected idle ready wifi 192.168.1.23:5555 notify", "address -s usb:1-2",
          "connect -s 192.168.1.40:5555"}},
        {"wireless on asked for twice (a double click): the second finds the headset switched "
         "and leaves it be, saying so",
         [](Driver& d) {
             SwitchedToWifi(d);
             d.Take();
             d.Send(Kind::WirelessOn);
         },
         {"show: connected idle ready wifi 192.168.1.23:5555 over-wifi"}},
        {"check again while the address is learned: the line says what the check found once "
         "the learning ends",
         [](Driver& d) {
             d.world.tcpMode = true;
             d.hold = ConnectionStep::Connect;
             d.StartWith(true, kWifi);
             d.Take();
             // The check only changes the words on show; it asks for no listing of its own while
             // the connect is open. tcpMode was set above so that the connect succeeds at Release
             // and no tcpip step follows.
             d.Send(Kind::CheckAgain, true);
             d.Release();
         },
         {"show: connected checking ready wifi 192.168.1.23:5555",
          "show: connected idle ready wifi 192.168.1.23:5555"}},
        {"check again while the keepalive asks: the line says what it found",
         [](Driver& d) {
             WifiOnly(d);
             d.Take();
             d.hold = ConnectionStep::CheckService;
             d.Recheck();
             // One answer serves both: the keepalive's open check is not repeated for this
             // request, and its result ends the checking text.
             d.Send(Kind::CheckAgain, false);
             d.Release();
         },
         {"check", "show: connected checking ready wifi 192.168.1.23:5555 over-wifi",
          "show: connected idle ready wifi 192.168.1.23:5555 over-wifi", "recheck 2000"}},
        {"use USB again clicked once more as the way back ends: the step it cut short runs again",
         [](Driver& d) {
             SwitchedToWifi(d);
             d.Take();
             d.hold = ConnectionStep::TransportPause;
             d.Send(Kind::WirelessOff);
             // hold was used up by the first pause, so the second one is answered. Only the pause
             // runs again; usb, disconnect and forget were done before the cut and are not
             // repeated.
             d.Cut(Kind::WirelessOff);
         },
         {"recheck off", "show: connected to-usb ready wifi 192.168.1.23:5555 over-wifi",
          "usb -s usb:1-2", "disconnect -s 192.168.1.23:5555",
          "forget 192.168.1.23:5555 of 0123456789ABCDEF", "transport pause",
          "show: connected to-usb ready over-wifi", "transport pause",
          "show: connected to-usb ready over-wifi", "devices", "forward", "check",
          "show: connected idle ready"}},
        {"the cable pulled mid-switch, after tcpip: the headset listens on TCP, so it is taken as "
         "switched, remembered, warned of and reached over Wi-Fi",
         [](Driver& d) {
             d.Send(Kind::Start, true);
             d.Take();
             // The hold comes after SwitchToTcp has been answered, so tcpMode is already set. No
             // connect has been tried when the address is remembered; WifiChecked then holds the
             // first one.
             d.hold = ConnectionStep::TransportPause;
             d.Send(Kind::WirelessOn);
             d.world.listing = kEmpty;
             d.Cut(Kind::Removal);
         },
         Join({"recheck off", "show: connected to-wifi ready", "address -s usb:1-2",
               "tcpip -s usb:1-2", "transport pause", "recheck off",
               "remember 192.168.1.23:5555 of 0123456789ABCDEF",
               "show: connected idle ready wifi 192.168.1.23:5555"},
              WifiChecked(false))},
        {"an arrival mid-switch, after tcpip: the headset is taken as switched, prepared over "
         "USB and its Wi-Fi side connected after",
         [](Driver& d) {
             d.Send(Kind::Start, true);
             d.Take();
             d.hold = ConnectionStep::TransportPause;
             d.Send(Kind::WirelessOn);
             // The arrival's preparation over USB goes first, and the Wi-Fi side follows once that
             // is done. It needs no tcpip, since the one before the cut took effect.
             d.Cut(Kind::Arrival);
         },
         Join(Join({"recheck off", "show: connected to-wifi ready", "address -s usb:1-2",
                    "tcpip -s usb:1-2", "transport pause",
                    "remember 192.168.1.23:5555 of 0123456789ABCDEF"},
                   {"recheck off", "show: connected preparing ready wifi 192.168.1.23:5555",
                    "pause", "devices", "restart", "forward", "check"}),
              {"show: connected idle ready wifi 192.168.1.23:5555 notify", "address -s usb:1-2",
               "connect -s 192.168.1.23:5555"})},
        {"the cable pulled mid-switch, before tcpip: nothing changed on the headset",
         [](Driver& d) {
             d.Send(Kind::Start, true);
             d.Take();
             // Held before tcpip, so the core has no switched headset to fall back on: nothing is
             // remembered and no connect is tried.
             d.hold = ConnectionStep::ReadAddress;
             d.Send(Kind::WirelessOn);
             d.world.listing = kEmpty;
             d.Cut(Kind::Removal);
         },
         {"recheck off", "show: connected to-wifi ready", "address -s usb:1-2", "recheck off",
          "show: not connected idle no headset notify"}},
        {"the cable pulled while use USB again runs: the way back goes on over Wi-Fi",
         [](Driver& d) {
             SwitchedToWifi(d);
             d.Take();
             // The cut step never takes effect, so the headset still listens on TCP and the second
             // usb command, now sent to the Wi-Fi address, reaches it.
             d.hold = ConnectionStep::SwitchToUsb;
             d.Send(Kind::WirelessOff);
             d.world.listing = kEmpty;
             d.Cut(Kind::Removal);
             // The headset's adb left TCP: nothing reaches it over Wi-Fi any more.
             d.Send(Kind::CheckAgain, false);
         },
         {"recheck off", "show: connected to-usb ready wifi 192.168.1.23:5555 over-wifi",
          "usb -s usb:1-2", "recheck off",
          "show: not connected to-usb no headset wifi 192.168.1.23:5555 over-wifi notify",
          "usb -s 192.168.1.23:5555", "disconnect -s 192.168.1.23:5555",
          "forget 192.168.1.23:5555 of 0123456789ABCDEF", "show: not connected idle no headset",
          "recheck off", "show: not connected idle no headset"}},
        {"use USB again while the Wi-Fi side sleeps: adb cannot tell the headset, so it is told "
         "over the cable at its next arrival",
         [](Driver& d) {
             WifiOnly(d);
             d.world.wifiUp = false;
             d.world.serviceAnswers = false;
             d.Recheck();
             d.Take();
             // The usb command fails while wifiUp is false, yet disconnect and forget go ahead.
             // The headset is still on TCP, so the core keeps the order open and sends it over the
             // cable after the next preparation, asking for no address or connect.
             d.Send(Kind::WirelessOff);
             d.world.wifiUp = true;
             d.world.serviceAnswers = true;
             d.world.listing = kReady;
             d.Send(Kind::Arrival);
         },
         Join(Join({"recheck off",
                    "show: not connected to-usb wifi offline wifi 192.168.1.23:5555 over-wifi",
                    "usb -s 192.168.1.23:5555", "disconnect -s 192.168.1.23:5555",
                    "forget 192.168.1.23:5555 of 0123456789ABCDEF",
                    "show: not connected idle no headset"},
                   kArrivalSteps),
              {"show: connected idle ready notify", "usb -s usb:1-2", "transport pause", "devices",
               "forward", "check", "show: connected idle ready"})},
        {"re-plugged while use USB again runs: forgotten at once, the headset told over the cable",
         [](Driver& d) {
             WifiOnly(d);
             d.Take();
             d.hold = ConnectionStep::SwitchToUsb;
             d.Send(Kind::WirelessOff);
             d.world.listing = kReady;
             // No disconnect runs here, so adb still holds the Wi-Fi transport and the listing has
             // two entries. That is why the following commands name usb:1-2 and the state says "at
             // usb:1-2", even after the switch.
             d.Cut(Kind::Arrival);
         },
         Join(Join({"recheck off", "show: connected to-usb ready wifi 192.168.1.23:5555 over-wifi",
                    "usb -s 192.168.1.23:5555", "forget 192.168.1.23:5555 of 0123456789ABCDEF"},
                   {"recheck off", "show: connected preparing ready over-wifi", "pause", "devices",
                    "restart -s usb:1-2", "forward -s usb:1-2", "check"}),
              {"show: connected idle ready at usb:1-2 notify", "usb -s usb:1-2", "transport pause",
               "devices", "forward -s usb:1-2", "check", "show: connected idle ready at usb:1-2"})},
    };
    RunRows(rows);
}

TEST(ConnectionCore, RuleInstalledOnlyMattersWhileAdbRefusesTheHeadset) {
    Driver d;
    d.Send(Kind::Arrival);
    d.Take();
    // With the headset let in, the event asks for nothing and marks nothing.
    d.Send(Kind::RuleInstalled);
    EXPECT_EQ(d.Take(), Trace{});
    EXPECT_FALSE(d.core.State().awaitingReplug);
    // Once adb lets the headset in, the re-plug is no longer asked for.
    d.world.listing = kNoPermissionUdev;
    // The check makes the core see the refusal; a change of listing alone does not reach it, and
    // the rule would again be ignored.
    d.Send(Kind::CheckAgain, true);
    d.Send(Kind::RuleInstalled);
    d.world.listing = kUnauthorized;
    // No removal is sent: the change from no permission to unauthorized is enough to clear the
    // mark.
    d.Recheck();
    EXPECT_FALSE(d.core.State().awaitingReplug);
    EXPECT_EQ(d.core.State().diagnosis.health, HeadsetHealth::Unauthorized);
}

}  // namespace
}  // namespace lumo
