// The flash updater's window while the flashing tool writes 100 MiB: as short lines ("y"), and
// as one line without a break. Each case runs in a process of its own, which drives the real
// window offscreen through its flash step with a real tool (a shell script) and reports its
// peak resident memory before the step and after the tool's end, and the time the step took.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.h"
#include "flash_updater/flash_update_dlg.h"
#include "ui/dialog_template.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "updater_engine/update_texts.h"
#include "updater_ui/update_templates.h"

namespace {

namespace fs = std::filesystem;

// Must match the 100M that ToolCommand gives to head, whose M is 1,048,576 bytes; the throughput
// is computed from it.
constexpr long long kBytes = 100LL << 20;

// This program's own path, set in main before a benchmark starts a child with it.
std::string gSelf;

// The tool of each case: a real process writing as fast as it can.
const char* ToolCommand(const std::string& kind) {
    // yes would write for ever; head ends the pipe after 104,857,600 bytes, which makes 52,428,800
    // lines of "y". In the other case tr takes out the line breaks first.
    return kind == "lines" ? "yes | head -c 100M" : "yes | tr -d '\\n' | head -c 100M";
}

// The window's one box in these runs (there is no manifest) is answered at once.
class AnswerOk : public lumo::ui::MessageBoxService {
  public:
    lumo::ui::MessageAnswer Show(QWidget*, const QString&, const QString&, lumo::ui::MessageButtons,
                                 lumo::ui::MessageIcon) override {
        return lumo::ui::MessageAnswer::Ok;
    }
};

// A "Vm…:" line of /proc/self/status, in KiB.
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        // The colon must follow the name directly, so a longer field with the same beginning does
        // not match. From "VmHWM:   51200 kB" atol skips the blanks and stops at the unit, giving
        // 51200.
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::atol(line.c_str() + length + 1);
        }
    }
    return -1;
}

// User and system time together. RUSAGE_SELF leaves out child processes, so the tool's own CPU
// time is not in the figure.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One case in this process; prints "<idle KiB> <peak KiB> <seconds> <cpu seconds> <kept
// characters>".
int RunCase(int argc, char** argv, const std::string& kind) {
    // Has to be set before the QApplication is made, which picks its platform plugin then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(lumo::ui::DialogFont());
    AnswerOk answers;
    lumo::ui::SetMessageBoxService(&answers);
    lumo::updater::InitUpdateTexts(lumo::updater::UpdaterProgram::Flash, 1033);

    const fs::path folder =
        fs::temp_directory_path() / ("lumo-tool-output-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Update");
    std::ofstream(folder / "Update" / "image.zip")
        << "the archive is not opened: the unpacking is replaced";

    lumo::updater_ui::UpdaterOptions options;
    options.appDirectory = folder.string() + "/";
    options.languageId = 1033;
    const std::string command = ToolCommand(kind);
    // Writes the tool as a shell script instead of unpacking anything. The stream is a temporary,
    // closed at the end of its statement, so the script is complete before it is made executable.
    options.unpack = [command](const std::string&, const std::string& destination,
                               const std::atomic<bool>&) {
        const fs::path toolFolder = fs::path(destination) / "image" / "img" / "file";
        fs::create_directories(toolFolder);
        std::ofstream(toolFolder / "nvFlash") << "#!/bin/sh\n" << command << "\n";
        fs::permissions(toolFolder / "nvFlash", fs::perms::owner_all);
        return 1;
    };

    int result = 0;
    {
        // The inner block ends the dialog's life before ShutdownGuiCalls and before its folder is
        // removed.
        lumo::CLumo_UpdateClientDlg dialog(options);
        dialog.show();
        const auto settle = [](int ms) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < until)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        };
        // Events run for 300 ms first, so that memory taken while the window appears counts as
        // idle and not as growth.
        settle(300);
        const std::string name = "image.zip";
        dialog.OnWorkerNotify(static_cast<int>(lumo::updater::UpdateNotify::CurrentFile),
                              {nullptr, nullptr, &name});

        // VmHWM is the highest resident size so far, not the present one, so peak minus idle is
        // what the step added beyond the earlier maximum.
        const long idle = StatusKiB("VmHWM");
        const double cpuBefore = CpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        dialog.RunFlashStep();
        auto* button = lumo::ui::Control<QPushButton>(&dialog, lumo::updater_ui::kCancelButton);
        const QString finish =
            QString::fromUtf8(lumo::updater::UpdateText(lumo::updater::TextKey::FinishButton));
        // The step is over when the cancel button shows the finish text. processEvents returns
        // once nothing is pending, so the loop polls, and its own CPU time is part of the CPU
        // figure.
        while (!(button->isVisible() && button->text() == finish)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long peak = StatusKiB("VmHWM");
        // A QTextDocument counts its final paragraph separator too: an empty one has 1 character,
        // hence the minus 1.
        const int kept = lumo::ui::Control<QPlainTextEdit>(&dialog, lumo::updater_ui::kToolOutput)
                             ->document()
                             ->characterCount() -
                         1;
        // BM_ToolOutputPeakMemory reads these five values with fscanf, in this order.
        std::printf("%ld %ld %.3f %.3f %d\n", idle, peak, seconds, CpuSeconds() - cpuBefore, kept);
        // An empty output field counts as a failed case: the exit code makes the parent report an
        // error.
        if (kept <= 0) result = 1;
    }
    lumo::ui::ShutdownGuiCalls();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return result;
}

void BM_ToolOutputPeakMemory(benchmark::State& state, const char* kind) {
    for (auto _ : state) {
        // A new process per case, since a peak once reached would hide the growth of a later case
        // in the same process.
        const std::string command = "'" + gSelf + "' --case " + kind;
        FILE* child = ::popen(command.c_str(), "r");
        long idle = 0;
        long peak = 0;
        double seconds = 0;
        double cpu = 0;
        int kept = 0;
        const int read = child != nullptr ? std::fscanf(child, "%ld %ld %lf %lf %d", &idle, &peak,
                                                        &seconds, &cpu, &kept)
                                          : 0;
        // pclose comes after the reading, waits for the child and gives its exit status; a null
        // stream never gets that far.
        if (child == nullptr || ::pclose(child) != 0 || read != 5) {
            state.SkipWithError("the window's run failed");
            break;
        }
        state.counters["idle_MiB"] = static_cast<double>(idle) / 1024.0;
        state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
        state.counters["growth_MiB"] = static_cast<double>(peak - idle) / 1024.0;
        // The child's own measure of the step. The benchmark's time also holds the child's
        // start-up and settling.
        state.counters["step_s"] = seconds;
        state.counters["cpu_s"] = cpu;
        state.counters["kept_chars"] = kept;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Real time, because the work is done in the child and does not count as this process's CPU time.
// The second argument becomes part of the name that PrintResults looks up.
BENCHMARK_CAPTURE(BM_ToolOutputPeakMemory, lines, "lines")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ToolOutputPeakMemory, one_line, "one-line")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void PrintResults(const lumo::bench::RatioReporter& r) {
    for (const auto& [label, name] :
         {std::pair{"100 MiB of \"y\" lines", "BM_ToolOutputPeakMemory/lines"},
          std::pair{"100 MiB in one line", "BM_ToolOutputPeakMemory/one_line"}}) {
        const std::string key(name);
        std::printf(
            "%-30s %7.1f MiB above idle (%.1f -> %.1f MiB peak), %.1f s, %.1f s CPU, %.0f "
            "characters kept"
            "  (goal: flat, <= 64 MiB above idle)\n",
            label, r.Counter(key + "/growth_MiB"), r.Counter(key + "/idle_MiB"),
            r.Counter(key + "/peak_MiB"), r.Counter(key + "/step_s"), r.Counter(key + "/cpu_s"),
            r.Counter(key + "/kept_chars"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Resolved here because in the shell that popen starts, /proc/self/exe would name the shell.
    gSelf = fs::canonical("/proc/self/exe").string();
    if (argc == 3 && std::strcmp(argv[1], "--case") == 0) return RunCase(argc, argv, argv[2]);
    return lumo::bench::RunWithRatios(argc, argv, PrintResults);
}
