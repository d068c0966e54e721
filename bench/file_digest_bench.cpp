// ComputeFileMd5 with its rests switched off against the md5sum program on the same file, and
// the worker's check of a signed update (MD5 and SHA-256 from one read) against MD5 alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/ratio_reporter.h"
#include "updater_engine/file_digest.h"

// POSIX leaves the declaration of environ to the program; it is passed on so that md5sum runs with
// this process's environment.
extern char** environ;

namespace {

constexpr size_t kBytes = 256u << 20;

// The file is written on the first call and its path kept for later ones. The stream is closed
// when the lambda returns, before any caller gets the path, so readers find all the data on file.
const std::string& File() {
    static const std::string path = [] {
        const auto p = std::filesystem::temp_directory_path() / "lumo-digest-bench.bin";
        std::vector<char> chunk(1 << 20);
        // The product is formed before the shift, and the cast keeps the low byte: for i = 1,
        // 2654435761 >> 13 is 324027, whose low byte is 187. The same 1 MiB chunk is then written
        // 256 times.
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 2654435761u >> 13);
        std::ofstream out(p, std::ios::binary);
        for (size_t written = 0; written < kBytes; written += chunk.size()) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        return p.string();
    }();
    return path;
}

void BM_ComputeFileMd5(benchmark::State& state) {
    lumo::updater::DigestOptions noRests;
    noRests.sleep = [](std::chrono::milliseconds) {};
    uint8_t digest[16];
    for (auto _ : state) {
        if (!lumo::updater::ComputeFileMd5(File().c_str(), digest, noRests)) {
            state.SkipWithError("digest failed");
        }
    }
    // Gives the benchmark a throughput: four iterations count as 1 GiB. The other two set it the
    // same way, so their rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_ComputeFileDigests(benchmark::State& state) {
    lumo::updater::DigestOptions noRests;
    noRests.sleep = [](std::chrono::milliseconds) {};
    uint8_t md5[16];
    uint8_t sha256[32];
    for (auto _ : state) {
        if (!lumo::updater::ComputeFileDigests(File().c_str(), md5, sha256, noRests)) {
            state.SkipWithError("digest failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Md5sumProgram(benchmark::State& state) {
    const std::string& path = File();
    for (auto _ : state) {
        pid_t pid;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's standard output to /dev/null, so the sums do not mix with the
        // benchmark's report.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char* args[] = {const_cast<char*>("md5sum"), const_cast<char*>(path.c_str()), nullptr};
        // Looks md5sum up in PATH and returns an error number, not -1, on failure.
        if (posix_spawnp(&pid, "md5sum", &actions, nullptr, args, environ) != 0) {
            state.SkipWithError("md5sum not found");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // Waiting makes the iteration last until md5sum has ended, and reaps the child. The time
        // therefore includes starting the process.
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_ComputeFileMd5)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
// Real time is essential here, since the hashing happens in a child whose CPU time is not this
// thread's.
BENCHMARK(BM_Md5sumProgram)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ComputeFileDigests)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void PrintRatios(const lumo::bench::RatioReporter& r) {
    r.PrintRatio("ComputeFileMd5 (no rests) / md5sum (256 MiB file)", "BM_ComputeFileMd5",
                 "BM_Md5sumProgram", "goal >= 0.9");
    r.PrintRatio("MD5 + SHA-256 in one read / MD5 alone (no rests)", "BM_ComputeFileDigests",
                 "BM_ComputeFileMd5", "goal >= 0.65");
    std::error_code ec;
    // Runs after the benchmarks are done with the file; with the error code, a failed removal does
    // not throw.
    std::filesystem::remove(File(), ec);
}

}  // namespace

int main(int argc, char** argv) {
    return lumo::bench::RunWithRatios(argc, argv, PrintRatios);
}
