// `lumoctl --all info` on 16 simulated headsets against the same on one: the headsets are
// worked on in parallel, so sixteen should cost little more than one. Each headset is a
// simulated control service on a port of its own behind an adb stand-in (a small script, as the
// demo's), which lists them by USB path, and a fake adb server on loopback, which forwards each
// to its service as adb's server does when lumoctl asks it directly. The script forwards
// nothing: a forward that fell back to starting adb would fail the run, not time another path.
//
// `lumoctl --all update --ota` on 8 such headsets against the same on one: the package is
// downloaded, verified and unpacked once, and only the scripts run per headset, so eight should
// cost little more than one. The update server is an HTTP server on loopback with a 16 MB package.
#include <httplib.h>
#include <openssl/evp.h>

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
#include "lumoctl/report.h"
#include "lumoctl/update_command.h"
#include "tests/support/fake_adb_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "tools/headset_sim/headset_simulator.h"
#include "updater_engine/file_digest.h"

namespace {

namespace fs = std::filesystem;

// A program folder whose adb/adb lists `count` headsets, and an adb server that forwards each
// to its simulator.
class Fleet {
  public:
    explicit Fleet(int count, const std::string& system = "1.0.3") {
        fs::create_directories(folder_.Path() / "adb");
        std::ofstream listing(folder_.Path() / "devices");
        listing << "List of devices attached\n";
        std::map<std::string, uint16_t> ports;
        for (int i = 1; i <= count; ++i) {
            auto headset = std::make_unique<lumo::sim::HeadsetSimulator>();
            lumo::sim::HeadsetState state = lumo::sim::HeadsetState::Typical();
            state.system = system;
            headset->SetState(state);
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
    const fs::path& Path() const { return folder_.Path(); }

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

// An update server on loopback offering 1.0.5 for 1.0.3: a package of `bytes` whose script
// does nothing.
class OtaServer {
  public:
    explicit OtaServer(size_t bytes) {
        const std::string zip = (work_.Path() / "package.zip").string();
        std::string payload(bytes, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i * 2654435761u >> 13);
        lumo::test::WriteZip(zip,
                             {{"ota_update.sh", "exit 0\n", 0755}, {"system.img", payload, 0644}});
        std::ifstream in(zip, std::ios::binary);
        package_.assign(std::istreambuf_iterator<char>(in), {});
        server_.Get("/package.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(package_, "application/zip");
        });
        server_.Get("/UpdateConfig_OTA.ini",
                    [this](const httplib::Request&, httplib::Response& res) {
                        res.set_content(manifest_, "text/plain");
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        unsigned char md5[EVP_MAX_MD_SIZE];
        unsigned int md5Size = 0;
        EVP_Digest(package_.data(), package_.size(), md5, &md5Size, EVP_md5(), nullptr);
        manifest_ = "[UPDATE]\nVersion=1.0.5\n[1.0.3-1.0.5]\nName=package.zip\nURL=" + base +
                    "/package.zip\nSize=" + std::to_string(package_.size()) +
                    "\nHash=" + lumo::updater::DigestToHex(md5) +
                    "\n[LANGUAGE]\nDefault=EN\n[EN]\nFileCount=0\n";
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~OtaServer() {
        server_.stop();
        thread_.join();
    }
    std::string ConfigText() const {
        return "[URL]\nURL=\n[URLOTA]\nURL=http://127.0.0.1:" + std::to_string(port_) +
               "/UpdateConfig_OTA.ini\n";
    }

  private:
    lumo::test::TempDir work_;
    std::string package_;
    std::string manifest_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// What `lumoctl -q --all update --ota` does once its command line is read, from an empty
// download folder each time.
void BM_AllUpdateOta(benchmark::State& state) {
    static const OtaServer server(16 << 20);
    const Fleet fleet(static_cast<int>(state.range(0)));
    std::ofstream(fleet.Path() / "UpdateServerConfig.ini") << server.ConfigText();
    const lumo::test::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    const lumo::AdbBridge adb(fleet.AppDirectory());
    lumo::ctl::UpdateSetup setup;
    setup.environment = lumo::updater::UpdateEnvironment::ForThisProgram();
    setup.environment.appDirectory = fleet.AppDirectory();
    setup.environment.download.throttle = false;
    setup.environment.cacheLimitBytes = 0;  // every run downloads
    setup.jobs = 8;
    lumo::ctl::Request request;
    request.command = lumo::ctl::Command::UpdateOta;
    std::FILE* nowhere = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code error;
        fs::remove_all(fleet.Path() / "OTAUpdate", error);
        state.ResumeTiming();
        bool ambiguous = false;
        const std::vector<lumo::ctl::Target> targets =
            lumo::ctl::SelectTargets(lumo::ParseAdbDevices(adb.ListDevices().output),
                                     lumo::ctl::Selection{true, {}}, ambiguous);
        // Quiet, and the result lines go nowhere: what is timed is the update.
        lumo::ctl::Report report(false, lumo::ctl::Verbosity::Quiet, nowhere);
        const int status = lumo::ctl::RunOtaUpdate(adb, targets, request, setup, report);
        if (status != 0 || targets.size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("the update did not go in on every headset");
            break;
        }
    }
    std::fclose(nowhere);
    ::unsetenv("XDG_RUNTIME_DIR");
}
BENCHMARK(BM_AllUpdateOta)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return lumo::bench::RunWithRatios(argc, argv, [](const lumo::bench::RatioReporter& r) {
        const double one = r.SecondsPerIteration("BM_AllInfo/1");
        const double sixteen = r.SecondsPerIteration("BM_AllInfo/16");
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "--all info: 16 headsets / 1 headset", sixteen * 1e3, one * 1e3,
                    one > 0 ? sixteen / one : 0.0, "goal: at most 3, 8 at a time");
        const double single = r.SecondsPerIteration("BM_AllUpdateOta/1");
        const double eight = r.SecondsPerIteration("BM_AllUpdateOta/8");
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n",
                    "--all update --ota: 8 headsets / 1 headset", eight * 1e3, single * 1e3,
                    single > 0 ? eight / single : 0.0, "goal: at most 2, one download");
    });
}
