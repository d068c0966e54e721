// ZWZipExtract against the unzip and bsdtar programs on the same 200 MiB archive (many small
// files and one large one), and the peak memory of an extraction as the archive grows.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "updater_engine/zip_extract.h"

// Handed to posix_spawnp so that the programs inherit this environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 2000 files of 16 KiB are 32,768,000 bytes, or 31.25 MiB; an archive's total has to be larger
// than that.
constexpr size_t kSmallFiles = 2000;
constexpr size_t kSmallFileSize = 16 << 10;

// Content that compresses somewhat, as image files do: a pseudo-random walk over few values.
std::string Content(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // The index runs from 0 to 8, over the nine letters; changing the two lowest bits gives at
        // most 24 different byte values. The state's higher bits are used because the low ones of
        // such a generator repeat after short periods.
        bytes[i] = static_cast<char>("lumoflash"[(state >> 16) % 9] ^ ((state >> 27) & 3));
    }
    return bytes;
}

// An archive of the small files and one large file, `totalMiB` MiB in all.
std::string MakeArchive(size_t totalMiB) {
    const fs::path path =
        fs::temp_directory_path() / ("lumo-zip-bench-" + std::to_string(totalMiB) + ".zip");
    // An archive already there is used as it is, so a change to the content takes effect only once
    // the old file is gone. PrintRatios removes both sizes at its end.
    if (fs::exists(path)) return path.string();
    archive* out = archive_write_new();
    archive_write_set_format_zip(out);
    archive_write_open_filename(out, path.c_str());
    auto add = [&](const std::string& name, const std::string& bytes) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(out, entry);
        archive_write_data(out, bytes.data(), bytes.size());
        archive_entry_free(entry);
    };
    const std::string small = Content(kSmallFileSize, 7);
    for (size_t i = 0; i < kSmallFiles; ++i)
        add("image/parts/" + std::to_string(i) + ".bin", small);
    // For 200 MiB: 209,715,200 - 32,768,000 = 176,947,200 bytes. The type is unsigned, so a total
    // below 32 MiB would wrap to a huge size.
    const size_t large = (totalMiB << 20) - kSmallFiles * kSmallFileSize;
    // The large file is written in pieces so that making it costs no more memory than reading it.
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "image/img/file/system.img");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(large));
    archive_write_header(out, entry);
    const std::string piece = Content(1 << 20, 11);
    for (size_t written = 0; written < large; written += piece.size()) {
        // The last piece is cut to the size given in the header: for 200 MiB, 168 whole pieces and
        // then 786,432 bytes.
        archive_write_data(out, piece.data(), std::min(piece.size(), large - written));
    }
    archive_entry_free(entry);
    // Closing writes the zip's central directory, which comes after the entries.
    archive_write_close(out);
    archive_write_free(out);
    return path.string();
}

const std::string& Archive() {
    static const std::string path = MakeArchive(200);
    return path;
}

fs::path Destination() {
    return fs::temp_directory_path() / "lumo-zip-bench-out";
}

// The unpacked size, which must agree with the 200 in Archive(); the throughput counts these
// bytes, not the compressed ones.
constexpr int64_t kBytes = int64_t{200} << 20;

bool RunProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, the function's own copy, which must stay
    // unchanged until the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A program that could not be started, was ended by a signal or returned a non-zero code
    // counts as failed.
    return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

template <typename Extract>
void Measure(benchmark::State& state, Extract extract) {
    const std::string& archive = Archive();
    for (auto _ : state) {
        // Emptying the folder is kept out of the time, and lets each round create its files rather
        // than overwrite old ones.
        state.PauseTiming();
        fs::remove_all(Destination());
        fs::create_directories(Destination());
        state.ResumeTiming();
        if (!extract(archive)) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    fs::remove_all(Destination());
}

void BM_ZWZipExtract(benchmark::State& state) {
    Measure(state, [](const std::string& archive) {
        return lumo::updater::ZWZipExtract(archive, Destination().string()) != 0;
    });
}

void BM_BsdtarProgram(benchmark::State& state) {
    Measure(state, [](const std::string& archive) {
        return RunProgram({"bsdtar", "-x", "-f", archive, "-C", Destination().string()});
    });
}

void BM_UnzipProgram(benchmark::State& state) {
    Measure(state, [](const std::string& archive) {
        return RunProgram({"unzip", "-q", "-o", archive, "-d", Destination().string()});
    });
}

// All three use real time: two of them work in child processes, whose CPU time is not this
// process's, and the ratios need one clock.
BENCHMARK(BM_ZWZipExtract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BsdtarProgram)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnzipProgram)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Peak resident memory, in KiB, of a child that only extracts `archive`.
long PeakMemoryOfExtraction(const std::string& archive) {
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok =
            lumo::updater::ZWZipExtract(archive, (Destination() / "memory").string()) != 0;
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // whose text could otherwise appear twice.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of just this child, so the peaks of two extractions do not mix.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

void PrintRatios(const lumo::bench::RatioReporter& r) {
    r.PrintRatio("ZWZipExtract / bsdtar (200 MiB zip)", "BM_ZWZipExtract", "BM_BsdtarProgram",
                 "goal >= 0.9");
    r.PrintRatio("ZWZipExtract / unzip (200 MiB zip)", "BM_ZWZipExtract", "BM_UnzipProgram",
                 "for reference");
    r.PrintRatio("bsdtar / unzip (200 MiB zip)", "BM_BsdtarProgram", "BM_UnzipProgram",
                 "for reference");
    const std::string quarter = MakeArchive(50);
    const long small = PeakMemoryOfExtraction(quarter);
    fs::remove_all(Destination());
    // Four times the data of the first measurement: a peak that stays about the same shows that
    // memory does not follow the archive's size.
    const long large = PeakMemoryOfExtraction(Archive());
    fs::remove_all(Destination());
    std::printf("%-48s %8ld KiB for 50 MiB, %8ld KiB for 200 MiB  (goal: flat)\n",
                "peak memory of an extraction", small, large);
    std::error_code ec;
    fs::remove(quarter, ec);
    fs::remove(Archive(), ec);
}

}  // namespace

int main(int argc, char** argv) {
    return lumo::bench::RunWithRatios(argc, argv, PrintRatios);
}
