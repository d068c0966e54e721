// One request/reply exchange through DeviceChannel against the simulated headset, side by
// side with a bare connect-send-receive-close of the same bytes on the same port.
#include <json/value.h>

#include "bench/ratio_reporter.h"
#include "device_link/device_channel.h"
#include "device_link/json_wire.h"
#include "platform/tcp_socket.h"
#include "tools/headset_sim/headset_simulator.h"

namespace {

using namespace std::chrono_literals;

// One simulator serves both benchmarks: the function's statics start it on the first call and keep
// it, and its port, until the process ends. A failed start aborts, because this function has no
// benchmark state through which it could report the error.
lumo::sim::HeadsetSimulator& Headset() {
    static lumo::sim::HeadsetSimulator headset;
    static const bool started = headset.Start();
    if (!started) std::abort();
    return headset;
}

Json::Value SystemInfoRequest() {
    Json::Value request;
    request["id"] = 1028;
    request["cmd"] = 4;
    return request;
}

void BM_DeviceChannelExchange(benchmark::State& state) {
    lumo::device_link::ChannelSettings settings;
    settings.port = Headset().Port();
    const Json::Value request = SystemInfoRequest();
    for (auto _ : state) {
        // The channel is built anew in each iteration, as the socket is in the bare exchange, so
        // setting up and tearing down count on both sides.
        lumo::device_link::DeviceChannel channel(settings);
        Json::Value reply;
        if (channel.Exchange(nullptr, request, 1024, reply) !=
            lumo::device_link::ExchangeStatus::Replied) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
// Wall-clock time is needed: while this thread waits for the headset's reply it uses hardly any
// CPU time.
BENCHMARK(BM_DeviceChannelExchange)->UseRealTime();

void BM_BareConnectSendReceive(benchmark::State& state) {
    // The request is turned into text once, outside the loop, so the bare side pays for no JSON
    // work.
    const std::string wire = lumo::device_link::ToWireText(SystemInfoRequest());
    char buffer[1024];
    for (auto _ : state) {
        lumo::platform::TcpClientSocket socket;
        size_t received = 0;
        // The chain stops at the first step that fails. One Receive that yields data ends the
        // exchange, and its bytes are not parsed.
        if (!socket.Create() || !socket.Connect("127.0.0.1", Headset().Port(), 3s) ||
            !socket.SendAll(wire, 5s) ||
            socket.Receive(buffer, sizeof buffer, received, 10s) !=
                lumo::platform::TcpClientSocket::ReceiveResult::Data) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_BareConnectSendReceive)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return lumo::bench::RunWithRatios(argc, argv, [](const lumo::bench::RatioReporter& r) {
        r.PrintTimeRatio("DeviceChannel exchange / bare exchange", "BM_DeviceChannelExchange",
                         "BM_BareConnectSendReceive", "goal: at most 1.5");
    });
}
