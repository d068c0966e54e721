// MD5_CTX against OpenSSL's MD5 on the same 256 MiB in memory.
#include <openssl/evp.h>

#include <vector>

#include "bench/ratio_reporter.h"
#include "updater_engine/file_digest.h"

namespace {

// The same for both benchmarks, so their throughputs divide directly.
constexpr size_t kBytes = 256u << 20;

// Filled once, on the first call, by a 32-bit xorshift generator from a fixed seed, so both
// benchmarks hash the same bytes. The seed must not be zero: xorshift would then yield nothing but
// zeros.
const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kBytes);
        uint32_t x = 2463534242u;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return bytes;
    }();
    return data;
}

void BM_Md5Ctx(benchmark::State& state) {
    // Fetched before the loop, so that filling the buffer is not timed.
    const auto& data = Data();
    uint8_t digest[16];
    for (auto _ : state) {
        // A new context per iteration, so that no state carries over from one digest to the next.
        lumo::updater::MD5_CTX context;
        context.Update(data.data(), data.size());
        context.Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_OpenSslMd5(benchmark::State& state) {
    const auto& data = Data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        // One call does the set-up, the update and the final step.
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_Md5Ctx)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond)->Iterations(4);

void PrintRatios(const lumo::bench::RatioReporter& r) {
    r.PrintRatio("MD5_CTX / OpenSSL MD5 (256 MiB in memory)", "BM_Md5Ctx", "BM_OpenSslMd5",
                 "goal >= 0.95");
}

}  // namespace

int main(int argc, char** argv) {
    return lumo::bench::RunWithRatios(argc, argv, PrintRatios);
}
