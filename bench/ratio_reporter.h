/*
 * Collects the results of a benchmark run while the normal table is printed, then lets the program
 * print comparisons from them. RunWithRatios hands one reporter to the library, which calls
 * ReportRuns as results come in; the callback runs afterwards and reads the maps filled there. A
 * lookup for a name that did not run, for instance one left out by a filter, gives 0, and its
 * ratio prints as 0.00.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace lumo::bench {

// Prints the usual table and remembers each benchmark's throughput, so that a program can
// print how its own code compares with the reference measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates. Of those only the mean is
            // taken, and as it comes after the single runs it replaces their values.
            if (run.run_type != Run::RT_Iteration && run.aggregate_name != "mean") continue;
            // The adjusted time is in the benchmark's own unit: 250 with kMillisecond, divided by
            // 1000, is stored as 0.25 s.
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            secondsPerIteration_[run.run_name.function_name] = seconds;
            // With arguments, each run is also found by its name and argument ("BM_X/1000").
            if (!run.run_name.args.empty()) {
                secondsPerIteration_[run.run_name.function_name + "/" + run.run_name.args] =
                    seconds;
            }
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end()) {
                // Kept by function name alone, so of several arguments the last one reported
                // stays.
                bytesPerSecond_[run.run_name.function_name] = found->second.value;
            }
            // The key joins benchmark and counter, as in "BM_X/peak_MiB".
            for (const auto& [name, counter] : run.counters) {
                counters_[run.run_name.function_name + "/" + name] = counter.value;
            }
        }
    }

    double Throughput(const std::string& name) const {
        const auto found = bytesPerSecond_.find(name);
        return found == bytesPerSecond_.end() ? 0.0 : found->second;
    }
    double SecondsPerIteration(const std::string& name) const {
        const auto found = secondsPerIteration_.find(name);
        return found == secondsPerIteration_.end() ? 0.0 : found->second;
    }
    double Counter(const std::string& name) const {
        const auto found = counters_.find(name);
        return found == counters_.end() ? 0.0 : found->second;
    }

    // "ours / reference = ratio (goal)" for two benchmarks' throughputs.
    void PrintRatio(const char* what, const std::string& ours, const std::string& reference,
                    const char* goal) const {
        const double a = Throughput(ours);
        const double b = Throughput(reference);
        std::printf("%-48s %8.1f MiB/s vs %8.1f MiB/s  ratio %.2f  (%s)\n", what, a / (1 << 20),
                    b / (1 << 20), b > 0 ? a / b : 0.0, goal);
    }

    // "ours / reference = ratio (goal)" for two benchmarks' times per iteration.
    void PrintTimeRatio(const char* what, const std::string& ours, const std::string& reference,
                        const char* goal) const {
        const double a = SecondsPerIteration(ours);
        const double b = SecondsPerIteration(reference);
        std::printf("%-48s %8.3f ms vs %8.3f ms  ratio %.2f  (%s)\n", what, a * 1e3, b * 1e3,
                    b > 0 ? a / b : 0.0, goal);
    }

  private:
    std::map<std::string, double> secondsPerIteration_;
    std::map<std::string, double> bytesPerSecond_;
    std::map<std::string, double> counters_;
};

inline int RunWithRatios(int argc, char** argv, void (*printRatios)(const RatioReporter&)) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    printRatios(reporter);
    benchmark::Shutdown();
    // The goals are only printed: a ratio that misses one does not change the exit code.
    return 0;
}

}  // namespace lumo::bench
