// The time from a USB arrival of the headset (umockdev) to the connected title, with the
// adb preparation's waits injected as zero and a fake adb: what the client itself adds to
// the 9 s that the preparation waits. Run under umockdev-wrapper (scripts/run-benchmarks).
#include <QApplication>
#include <chrono>

#include "bench/ratio_reporter.h"
#include "client/client_dlg.h"
#include "tests/support/fake_tool.h"
#include "tests/support/usb_testbed.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/dialog_template.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitForTitle(lumo::CLumo_ClientDlg& dlg, bool connected) {
    const QString title = lumo::CLumo_ClientDlg::TitleFor(connected);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (dlg.windowTitle() != title) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// state.range(0): 1 the client checks the prepared headset before it says connected (adb's
// device list and one request to the service), 0 the adb steps alone connect.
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
        if (!WaitForTitle(dlg, true)) {
            state.SkipWithError("never connected");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        testbed.Pull(syspath);
        if (!WaitForTitle(dlg, false)) {
            state.SkipWithError("never disconnected");
            break;
        }
    }
}
BENCHMARK(BM_ArrivalToConnectedTitle)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(lumo::ui::DialogFont());
    return lumo::bench::RunWithRatios(argc, argv, [](const lumo::bench::RatioReporter& r) {
        const double checked = r.SecondsPerIteration("BM_ArrivalToConnectedTitle/1");
        const double unchecked = r.SecondsPerIteration("BM_ArrivalToConnectedTitle/0");
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "arrival to connected title / 100 ms budget", checked * 1e3, 100.0,
                    checked / 0.1, "goal: below 1, pauses excluded");
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "arrival to connected: checked / unchecked", checked * 1e3, unchecked * 1e3,
                    unchecked > 0 ? checked / unchecked : 0.0, "goal: at most 1.2, pauses excluded");
    });
}
