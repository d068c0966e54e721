// `lumoctl --all info` on 16 simulated headsets against the same on one: the headsets are
// worked on in parallel, so sixteen should cost little more than one. Each headset is a
// simulated control service on a port of its own behind an adb stand-in (a small script, as the
// demo's), which lists them by USB path, and a fake adb server on loopback, which forwards each
// to its service as adb's server does when lumoctl asks it directly. The script forwards
// nothing: a forward that fell back to starting adb would fail the run, not time another path.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "device_link/adb_bridge.h"
#include "device_link/connection_doctor.h"
#include "lumoctl/fleet.h"
#include "lumoctl/headset_commands.h"
#include "tests/support/fake_adb_server.h"
#include "tests/support/temp_dir.h"
#include "tools/headset_sim/headset_simulator.h"

namespace {

namespace fs = std::filesystem;

// A program folder whose adb/adb lists `count` headsets, and an adb server that forwards each
// to its simulator.
class Fleet {
  public:
    explicit Fleet(int count) {
        fs::create_directories(folder_.Path() / "adb");
        std::ofstream listing(folder_.Path() / "devices");
        listing << "List of devices attached\n";
        std::map<std::string, uint16_t> ports;
        for (int i = 1; i <= count; ++i) {
            auto headset = std::make_unique<lumo::sim::HeadsetSimulator>();
            headset->Start(0);
            listing << "0123456789ABCDEF       device usb:9-" << i
                    << " product:lumo model:Lumo_VR device:lumo transport_id:" << i << "\n";
            ports["usb:9-" + std::to_string(i)] = headset->Port();
            headsets_.push_back(std::move(headset));
        }
        listing << "\n";
        const fs::path adb = folder_.Path() / "adb" / "adb";
        std::ofstream(adb) << R"(#!/bin/sh
here=$(dirname "$0")/..
[ "$1" = -s ] && shift 2
case "$1" in
  devices) while IFS= read -r line; do echo "$line"; done <"$here/devices" ;;
  *) echo "adb: error: this adb only lists"; exit 1 ;;
esac
)";
        fs::permissions(adb, fs::perms::owner_all);
        server_.SetForwardPorts(ports);
        ::unsetenv("ADB_SERVER_SOCKET");
        ::unsetenv("ANDROID_ADB_SERVER_ADDRESS");
        ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(server_.Port()).c_str(), 1);
    }
    ~Fleet() { ::unsetenv("ANDROID_ADB_SERVER_PORT"); }
    std::string AppDirectory() const { return folder_.Dir(); }

  private:
    lumo::test::TempDir folder_;
    std::vector<std::unique_ptr<lumo::sim::HeadsetSimulator>> headsets_;
    lumo::test::FakeAdbServer server_;
};

// What `lumoctl --all info` does once its command line is read.
void BM_AllInfo(benchmark::State& state) {
    const Fleet fleet(static_cast<int>(state.range(0)));
    const lumo::AdbBridge adb(fleet.AppDirectory());
    lumo::ctl::Request info;
    info.command = lumo::ctl::Command::Info;
    for (auto _ : state) {
        bool ambiguous = false;
        const std::vector<lumo::ctl::Target> targets =
            lumo::ctl::SelectTargets(lumo::ParseAdbDevices(adb.ListDevices().output),
                                     lumo::ctl::Selection{true, {}}, ambiguous);
        std::vector<lumo::ctl::Outcome> outcomes(targets.size());
        bool allOk = true;
        lumo::ctl::RunInOrder(
            targets.size(), 8,
            [&](size_t i) { outcomes[i] = lumo::ctl::RunOnHeadset(adb, targets[i], info, ""); },
            [&](size_t i) { allOk = allOk && outcomes[i].ok; });
        if (!allOk || targets.size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("a headset did not answer");
            break;
        }
    }
}
BENCHMARK(BM_AllInfo)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return lumo::bench::RunWithRatios(argc, argv, [](const lumo::bench::RatioReporter& r) {
        const double one = r.SecondsPerIteration("BM_AllInfo/1");
        const double sixteen = r.SecondsPerIteration("BM_AllInfo/16");
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "--all info: 16 headsets / 1 headset", sixteen * 1e3, one * 1e3,
                    one > 0 ? sixteen / one : 0.0, "goal: at most 3, 8 at a time");
    });
}
