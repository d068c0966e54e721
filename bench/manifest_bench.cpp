// Reading manifests of 1,000, 10,000 and 100,000 file sections: the time must grow in
// proportion to the size (ratio 100k/10k about 10), or a hostile server stalls the updater.
#include <string>

#include "bench/ratio_reporter.h"
#include "updater_engine/update_config.h"

namespace {

std::string Manifest(int sections) {
    std::string text = "[COMMON]\nFileCount=" + std::to_string(sections) + "\n";
    for (int i = 1; i <= sections; ++i) {
        const std::string n = std::to_string(i);
        text += "[CommonFile" + n + "]\nName=file" + n + ".bin\nURL=http://updates.test/file" + n +
                ".bin\nSize=" + n +
                "\nHash=0123456789ABCDEF0123456789ABCDEF\nDestPath=<INSTDIR>\nSubcatalog=\n";
    }
    return text;
}

void BM_ReadManifest(benchmark::State& state) {
    const std::string text = Manifest(static_cast<int>(state.range(0)));
    // One untimed read first: the largest size runs only a few times, and its first run would
    // otherwise measure the system handing out fresh memory rather than the reading.
    benchmark::DoNotOptimize(lumo::updater::IniFile::Parse(text).Loaded());
    for (auto _ : state) {
        const lumo::updater::UpdateManifest manifest(lumo::updater::IniFile::Parse(text));
        const auto files = manifest.FlashFiles(1033);
        benchmark::DoNotOptimize(files.totals.bytes);
        for (const std::string& section : files.sections)
            benchmark::DoNotOptimize(manifest.File(section).size);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_ReadManifest)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void PrintRatios(const lumo::bench::RatioReporter& r) {
    r.PrintTimeRatio("manifest of 100k sections / of 10k sections", "BM_ReadManifest/100000",
                     "BM_ReadManifest/10000", "goal <= 12, linear");
    r.PrintTimeRatio("manifest of 10k sections / of 1k sections", "BM_ReadManifest/10000",
                     "BM_ReadManifest/1000", "for reference");
}

}  // namespace

int main(int argc, char** argv) {
    return lumo::bench::RunWithRatios(argc, argv, PrintRatios);
}
