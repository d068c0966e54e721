// The time from a USB arrival of the headset (umockdev) to the connected title, with the
// adb preparation's waits injected as zero and a fake adb, against the same steps run bare:
// what the connection's thread and the window add to the 9 s that the preparation waits.
// Run under umockdev-wrapper (scripts/run-benchmarks).
#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "client/client_dlg.h"
#include "device_link/headset_connection.h"
#include "device_link/wireless.h"
#include "platform/process.h"
#include "tests/support/fake_tool.h"
#include "tests/support/loopback_address.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_testbed.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/dialog_template.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the title; `shownAt` (if given) receives the moment it was set, before the pages
// that are then told of the change have reacted (their requests are theirs, not the
// connection's).
bool WaitForTitle(lumo::CLumo_ClientDlg& dlg, bool connected,
                  Clock::time_point* shownAt = nullptr) {
    const QString title = lumo::CLumo_ClientDlg::TitleFor(connected);
    std::optional<Clock::time_point> changed;
    const QMetaObject::Connection watch =
        QObject::connect(&dlg, &QWidget::windowTitleChanged, [&](const QString& now) {
            if (now == title && !changed) changed = Clock::now();
        });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (dlg.windowTitle() != title) {
        if (Clock::now() > deadline) break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    QObject::disconnect(watch);
    if (dlg.windowTitle() != title) return false;
    if (shownAt != nullptr) *shownAt = changed.value_or(Clock::now());
    return true;
}

// The time from a USB arrival to the connected title in the window: the connection's thread
// runs adb's list, the service restart, the forward and one request, and the window renders
// what it publishes.
void BM_ArrivalToConnectedTitle(benchmark::State& state) {
    lumo::test::UsbTestbed testbed;
    if (!lumo::test::UsbTestbed::InMockEnvironment()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    lumo::test::FakeAdbFolder adb;
    lumo::sim::HeadsetSimulator headset;
    if (!headset.Start()) {
        state.SkipWithError("no simulated headset");
        return;
    }
    lumo::ClientOptions options;
    options.appDirectory = adb.AppDirectory();
    options.pause = [](std::chrono::milliseconds) {};
    options.channel.port = headset.Port();
    lumo::CLumo_ClientDlg dlg(options);
    dlg.show();
    while (!dlg.Watcher().Listening()) QCoreApplication::processEvents();
    int plug = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::string syspath =
            testbed.Plug("1-" + std::to_string(++plug), "0955", "7100", "0123456789ABCDEF");
        Clock::time_point shown;
        if (!WaitForTitle(dlg, true, &shown)) {
            state.SkipWithError("never connected");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
        testbed.Pull(syspath);
        if (!WaitForTitle(dlg, false)) {
            state.SkipWithError("never disconnected");
            break;
        }
    }
}
BENCHMARK(BM_ArrivalToConnectedTitle)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// The same adb steps and request run one after another on this thread, with nothing around
// them: what the preparation itself costs.
void BM_BareSteps(benchmark::State& state) {
    lumo::test::FakeAdbFolder folder;
    lumo::sim::HeadsetSimulator headset;
    if (!headset.Start()) {
        state.SkipWithError("no simulated headset");
        return;
    }
    const lumo::AdbBridge adb(folder.AppDirectory(), [](std::chrono::milliseconds) {});
    lumo::device_link::ChannelSettings channel;
    channel.port = headset.Port();
    for (auto _ : state) {
        const bool listed = adb.ListDevices().Succeeded();
        const bool restarted = adb.RestartHeadsetService();
        const bool forwarded = adb.Forward().Succeeded();
        if (!listed || !restarted || !forwarded || !lumo::ServiceAnswers(channel)) {
            state.SkipWithError("a step failed");
            break;
        }
    }
}
BENCHMARK(BM_BareSteps)->Unit(benchmark::kMillisecond)->Iterations(200);

// A simulated headset reached over Wi-Fi only: its Wi-Fi side on a loopback address of its
// own, its cable pulled, adb listing nothing on USB, and remembered in a list of the bench's.
struct WifiOnlyHeadset {
    WifiOnlyHeadset() {
        if (!headset.Start()) return;
        started = true;
        host = lumo::test::OnFreeLoopbackAddress(
            [&](const std::string& address) { return headset.StartWifiSide(address); });
        headset.SetUsbAttached(false);
        adb.ListDevices("List of devices attached\n\n");
        lumo::wireless::SaveRememberedHeadsets(remembered, {{"0123456789ABCDEF", host, 5555}});
    }
    // Why the bench cannot run, or null.
    const char* Missing() const {
        if (!started) return "no simulated headset";
        return host.empty() ? "no loopback address for the Wi-Fi side" : nullptr;
    }

    lumo::test::FakeAdbFolder adb;
    lumo::sim::HeadsetSimulator headset;
    lumo::test::TempDir config;
    const std::string remembered = (config.Path() / "wireless-headsets").string();
    bool started = false;
    std::string host;
};

// A headset on Wi-Fi only (remembered, no cable) that sleeps for a while and wakes up: the time
// from its Wi-Fi side answering again to the connected title, with the window's real waits
// (a keepalive request every 2 s, reconnects 0.5, 1, 2, 2 ... s apart). The sleep lasts from
// 0 to 4 s, so that the wake-up falls anywhere in the reconnects' pauses.
void BM_WifiReconnect(benchmark::State& state) {
    WifiOnlyHeadset wifi;
    if (const char* missing = wifi.Missing()) {
        state.SkipWithError(missing);
        return;
    }
    lumo::sim::HeadsetSimulator& headset = wifi.headset;
    const std::string& host = wifi.host;
    lumo::ClientOptions options;
    options.appDirectory = wifi.adb.AppDirectory();
    options.channel.port = headset.Port();
    options.rememberedPath = wifi.remembered;
    options.probe = [] { return false; };
    lumo::CLumo_ClientDlg dlg(options);
    dlg.show();
    if (!WaitForTitle(dlg, true)) {
        state.SkipWithError("never connected over Wi-Fi");
        return;
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<int> asleep(0, 4000);
    std::vector<double> samples;
    for (auto _ : state) {
        headset.StopWifiSide();
        if (!WaitForTitle(dlg, false)) {
            state.SkipWithError("the sleep was never noticed");
            break;
        }
        const auto wake = Clock::now() + std::chrono::milliseconds(asleep(random));
        while (Clock::now() < wake) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const auto start = Clock::now();
        headset.StartWifiSide(host);
        Clock::time_point shown;
        if (!WaitForTitle(dlg, true, &shown)) {
            state.SkipWithError("never reconnected");
            break;
        }
        samples.push_back(std::chrono::duration<double>(shown - start).count());
        state.SetIterationTime(samples.back());
    }
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2] * 1e3;
}
BENCHMARK(BM_WifiReconnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

class QuietObserver : public lumo::ConnectionObserver {
  public:
    void OnConnectionState(const lumo::ConnectionState&, bool) override {}
    void OnConnectionBox(const std::string&) override {}
};

// The time the connection takes to stop while its check of the service waits on a headset
// whose service has the request and says nothing (a headset asleep behind its Wi-Fi forward):
// what closing the window waits for at such a moment.
void BM_StopDuringSilentCheck(benchmark::State& state) {
    WifiOnlyHeadset wifi;
    if (const char* missing = wifi.Missing()) {
        state.SkipWithError(missing);
        return;
    }
    lumo::sim::HeadsetSimulator& headset = wifi.headset;
    headset.SetFault(lumo::sim::Fault::Silence);
    lumo::ConnectionSettings settings;
    settings.appDirectory = wifi.adb.AppDirectory();
    settings.channel.port = headset.Port();
    settings.rememberedPath = wifi.remembered;
    settings.probe = [] { return false; };
    QuietObserver observer;
    for (auto _ : state) {
        lumo::HeadsetConnection connection(settings, observer);
        const size_t before = headset.Requests().size();
        connection.Start(false);
        // The reconnect's check has reached the service, which keeps silent.
        while (headset.Requests().size() == before) std::this_thread::yield();
        const auto start = Clock::now();
        connection.Stop();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_StopDuringSilentCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A USB arrival reaching a watcher's notifier that does nothing with it: what the system's
// event costs before the client sees it.
class ArrivalCounter : public lumo::DeviceStatus::Notifier {
  public:
    void OnDeviceChange(lumo::DeviceStatus::Event event, const std::string& path) override {
        if (event == lumo::DeviceStatus::Arrival && lumo::IsHeadsetDevicePath(path)) ++arrivals;
    }
    std::atomic<int> arrivals{0};
};

void BM_UsbArrival(benchmark::State& state) {
    lumo::test::UsbTestbed testbed;
    if (!lumo::test::UsbTestbed::InMockEnvironment()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    ArrivalCounter counter;
    lumo::UsbPresenceWatcher watcher;
    watcher.Start(&counter);
    while (!watcher.Listening()) std::this_thread::yield();
    int plug = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int before = counter.arrivals.load();
        const std::string syspath =
            testbed.Plug("2-" + std::to_string(++plug), "0955", "7100", "0123456789ABCDEF");
        while (counter.arrivals.load() == before) std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        testbed.Pull(syspath);
    }
    watcher.Stop();
}
BENCHMARK(BM_UsbArrival)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The fake adb keeps what it was told (its TCP connections) in files its settings name.
    lumo::platform::PassTestSettingsToChildren("LUMO_FAKE_");
    QApplication app(argc, argv);
    QApplication::setFont(lumo::ui::DialogFont());
    return lumo::bench::RunWithRatios(argc, argv, [](const lumo::bench::RatioReporter& r) {
        const double window = r.SecondsPerIteration("BM_ArrivalToConnectedTitle");
        const double bare =
            r.SecondsPerIteration("BM_BareSteps") + r.SecondsPerIteration("BM_UsbArrival");
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "arrival to connected title / 100 ms budget", window * 1e3, 100.0, window / 0.1,
                    "goal: below 1, pauses excluded");
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "arrival to connected title / USB event + bare steps", window * 1e3, bare * 1e3,
                    bare > 0 ? window / bare : 0.0, "goal: at most 1.2, pauses excluded");
        const double stop = r.SecondsPerIteration("BM_StopDuringSilentCheck");
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "stop during a silent service check / 200 ms", stop * 1e3, 200.0, stop / 0.2,
                    "goal: below 1");
        const double reconnect = r.Counter("BM_WifiReconnect/median_ms") / 1e3;
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "Wi-Fi side back to connected title (median) / 3 s", reconnect * 1e3, 3000.0,
                    reconnect / 3.0, "goal: below 1, real waits");
    });
}
