// What a kept part and the cache of verified files save, with the production throttle and the
// digest's production rests: finishing a 256 MiB download cut at 90 % against the whole
// download, and a second flash run whose file is in the cache against the first run.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "tests/support/http_test_server.h"
#include "updater_engine/file_digest.h"
#include "updater_engine/http_downloader.h"
#include "updater_engine/part_store.h"
#include "updater_engine/update_thread.h"

namespace {

namespace fs = std::filesystem;

// A multiple of kChunk (1024 chunks), so the file is the pattern repeated whole. FlashFolder's
// digest loop relies on this.
constexpr size_t kBytes = 256u << 20;
constexpr size_t kChunk = 256u << 10;

// The byte at every offset of the served file, without holding the file.
const std::vector<char>& Pattern() {
    static const std::vector<char> pattern = [] {
        std::vector<char> bytes(kChunk);
        // i * 31 alone would repeat every 256 bytes; i / 251 shifts the sequence. Offset 0 gives
        // 0, while offset 256 gives 7936 + 1, whose low byte is 1.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 251);
        return bytes;
    }();
    return pattern;
}

// A loopback server with one 256 MiB file and its validator; the library answers Range. It
// can hang up once the body passes a given offset, as a dropped line would.
class Server {
  public:
    Server() {
        http_.Server().Get("/image.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("ETag", "\"image-v1\"");
            // Taking the cut and clearing it in one step makes it hit a single request: the
            // request that later fetches the rest reads 0 and runs to its end. The provider below
            // keeps its own copy of the value.
            const size_t cut = cutAt_.exchange(0);
            res.set_content_provider(kBytes, "application/octet-stream",
                                     [cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // Returning false makes the library drop the connection.
                                         // The test is made only between writes, so a body sent
                                         // from offset 0 ends at the first chunk boundary at or
                                         // past the cut: for a cut at 241591905, the call at
                                         // 241434624 still sends its chunk and the one at
                                         // 241696768 is refused.
                                         if (cut != 0 && offset >= cut) return false;
                                         const size_t at = offset % kChunk;
                                         // A write stops at the end of the pattern, and the
                                         // library calls again for what is left. At offset 300000,
                                         // `at` is 37856 and at most 224288 bytes go out.
                                         const size_t n = std::min(length, kChunk - at);
                                         return sink.write(Pattern().data() + at, n);
                                     });
        });
        http_.Start();
    }
    std::string Url() const { return http_.Url("/image.zip"); }
    void CutOnceAt(size_t offset) { cutAt_ = offset; }

  private:
    lumo::test::HttpTestServer http_;
    // Atomic because the benchmark's thread sets it while a thread of the server reads it.
    std::atomic<size_t> cutAt_{0};
};

// One server for all benchmarks, started on first use. Its handler holds a pointer to the object,
// which must therefore stay where it is; the static sees to that.
Server& TheServer() {
    static Server server;
    return server;
}

// A per-user cache of its own for each measured run, emptied between runs.
class FreshCache {
  public:
    // The path depends on the process id alone, so every instance uses the same folder and empties
    // it first. Two must not live at once, or the second would wipe the cache of the first.
    FreshCache()
        : path_(fs::temp_directory_path() /
                ("lumo-survival-bench-cache-" + std::to_string(::getpid()))) {
        std::error_code ec;
        fs::remove_all(path_, ec);
        fs::create_directories(path_);
        ::setenv("XDG_CACHE_HOME", path_.c_str(), 1);
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    ~FreshCache() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

  private:
    fs::path path_;
};

fs::path Scratch() {
    return fs::temp_directory_path() / ("lumo-survival-bench-" + std::to_string(::getpid()));
}

// The throttle is not touched here, so it stays at the default of DownloadOptions. The size limit
// is exactly the size of the served file.
lumo::updater::DownloadOptions Production() {
    lumo::updater::DownloadOptions options;
    options.resume = true;
    options.maxBytes = kBytes;
    return options;
}

void BM_WholeDownload(benchmark::State& state) {
    fs::create_directories(Scratch());
    const std::string target = (Scratch() / "image.zip").string();
    for (auto _ : state) {
        state.PauseTiming();
        const FreshCache cache;
        // Freeing the last run's blocks is no part of a download.
        fs::remove(target);
        state.ResumeTiming();
        if (lumo::updater::DownloadToFile(TheServer().Url(), target, nullptr, Production()) != 0 ||
            fs::file_size(target) != kBytes) {
            state.SkipWithError("the download failed");
        }
    }
    fs::remove_all(Scratch());
}

// Each iteration prepares a cut download off the clock and times only the fetch of what is
// missing, about a tenth of the file.
void BM_RestAfterACutAt90Percent(benchmark::State& state) {
    fs::create_directories(Scratch());
    const std::string target = (Scratch() / "image.zip").string();
    for (auto _ : state) {
        state.PauseTiming();
        const FreshCache cache;
        // Must come before the first download, which uses the cut up; the timed download then
        // meets a server that no longer hangs up.
        TheServer().CutOnceAt(kBytes / 10 * 9);
        lumo::updater::DownloadOptions cut = Production();
        // This part is not timed, so it need not be slowed down.
        cut.throttle = false;
        lumo::updater::DownloadToFile(TheServer().Url(), target, nullptr, cut);
        // The result of the cut download is ignored, as it is meant to fail. What counts is that
        // the kept part reaches the cut, which the server's whole chunks make possible: 241696768
        // bytes sent against 241591905 asked for here.
        if (lumo::updater::PartialDownloadBytes(TheServer().Url(), kBytes) < kBytes / 10 * 9) {
            state.SkipWithError("no part was kept");
            break;
        }
        fs::remove(target);
        bool resumed = false;
        lumo::updater::DownloadOptions rest = Production();
        // A download that began again from zero would also end with the right size. Only this flag
        // tells it from a resumed one, so the check below requires it.
        rest.resumed = &resumed;
        state.ResumeTiming();
        if (lumo::updater::DownloadToFile(TheServer().Url(), target, nullptr, rest) != 0 ||
            !resumed || fs::file_size(target) != kBytes) {
            state.SkipWithError("the rest was not fetched");
        }
    }
    fs::remove_all(Scratch());
}

// A program folder whose manifest names the 256 MiB image with its MD5.
class FlashFolder {
  public:
    FlashFolder() {
        fs::create_directories(Scratch());
        lumo::updater::MD5_CTX md5;
        // Hashes the served bytes without fetching them: 1024 rounds over the same pattern give
        // the MD5 of the whole file.
        for (size_t done = 0; done < kBytes; done += kChunk) {
            md5.Update(reinterpret_cast<const uint8_t*>(Pattern().data()), kChunk);
        }
        uint8_t digest[16];
        md5.Final(digest);
        manifest_ = (Scratch() / "UpdateConfig.ini").string();
        FILE* file = std::fopen(manifest_.c_str(), "w");
        std::fprintf(file,
                     "[COMMON]\nFileCount=1\n[CommonFile1]\nName=image.zip\nURL=%s\nSize=%zu\nHash="
                     "%s\nDestPath=\nSubcatalog=\n",
                     TheServer().Url().c_str(), kBytes, lumo::updater::DigestToHex(digest).c_str());
        std::fclose(file);
    }
    ~FlashFolder() { fs::remove_all(Scratch()); }

    // One flash run with the production waits; false when it failed.
    bool Run() const {
        lumo::updater::UpdateEnvironment environment;
        // The folder is handed over with a closing slash, which Scratch() does not supply.
        environment.appDirectory = Scratch().string() + "/";
        environment.languageId = 1033;
        environment.ownExecutableName = "Lumo_UpdateClient";
        // Each run gets a worker of its own, so nothing held in the object reaches the next run;
        // only what is on disk does.
        lumo::updater::CUpdateThread worker(lumo::updater::CUpdateThread::Kind::Flash, environment);
        worker.manifestPath = manifest_;
        return worker.Run() == 1;
    }

  private:
    std::string manifest_;
};

void BM_FirstFlashRun(benchmark::State& state) {
    const FlashFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        const FreshCache cache;
        state.ResumeTiming();
        if (!folder.Run()) state.SkipWithError("the flash run failed");
    }
}

void BM_SecondFlashRunFromTheCache(benchmark::State& state) {
    const FlashFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        // This cache lives until the end of the iteration, so the untimed run fills it and the
        // timed run finds the file there. A new one per iteration makes the untimed run a true
        // first run.
        const FreshCache cache;
        if (!folder.Run()) {
            state.SkipWithError("the first flash run failed");
            break;
        }
        state.ResumeTiming();
        if (!folder.Run()) state.SkipWithError("the second flash run failed");
    }
}

// The throttle and the digest's rests spend their time asleep, which CPU time would miss, hence
// real time here and below. The count is fixed at two because each iteration handles 256 MiB or
// more.
BENCHMARK(BM_WholeDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RestAfterACutAt90Percent)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FirstFlashRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SecondFlashRunFromTheCache)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void PrintRatios(const lumo::bench::RatioReporter& r) {
    r.PrintTimeRatio("Rest after a cut at 90 % / whole (256 MiB)", "BM_RestAfterACutAt90Percent",
                     "BM_WholeDownload", "goal: at most 0.2");
    r.PrintTimeRatio("Flash run from the cache / first run (256 MiB)",
                     "BM_SecondFlashRunFromTheCache", "BM_FirstFlashRun", "goal: at most 0.15");
}

}  // namespace

int main(int argc, char** argv) {
    return lumo::bench::RunWithRatios(argc, argv, PrintRatios);
}
