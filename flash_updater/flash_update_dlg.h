#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "updater_engine/final_steps.h"
#include "updater_ui/update_dialog.h"
#include "updater_ui/updater_startup.h"

namespace lumo {

inline constexpr const char* kUnpackingText = "正在解压文件......";
inline constexpr const char* kUnpackFailedText = "解压失败!";
inline constexpr const char* kFlashStartText = "开始刷机......";
inline constexpr const char* kToolMissingText = "没有找到升级刷机程序,升级失败!";
inline constexpr const char* kRecoveryModeText =
    "请打开主机Recovery模式(先关机,再按Update键+电源键,程序会自动运行)......";
inline constexpr const char* kFlashingText = "正在升级,请不要拔掉电源......";

// The tool's output kept in the window: its newest lines (blocks of the edit), each with at
// most its newest 16 Ki characters, and of them the last 4 MiB (of characters, one per byte of
// the tool's plain ASCII progress lines), so that a tool that writes for an hour, or one line
// without end, never fills the memory. A line is laid out whole to be shown, at some 45 bytes
// a character: a line of 4 Mi characters would take 180 MB and seconds at every change.
inline constexpr int kToolOutputKeptLines = 10'000;
inline constexpr int kToolOutputLongestLine = 16 << 10;
inline constexpr int kToolOutputKeptCharacters = 4 << 20;
// The window takes the tool's output at most this often; what is read in between waits.
inline constexpr uint64_t kToolOutputIntervalMs = 100;

// The flash updater's window: downloads, verifies and places the image files, then
// unpacks the image archive and runs the flashing tool, showing its output as it comes.
class CLumo_UpdateClientDlg : public updater_ui::UpdateDialog {
    Q_OBJECT

  public:
    explicit CLumo_UpdateClientDlg(const updater_ui::UpdaterOptions& options,
                                   QWidget* parent = nullptr);

    // Unpacks the last file announced and starts the flashing tool from it.
    void RunFlashStep();
    // True while the flashing tool's output is still being read.
    bool OutputReaderRunning() const { return readerRunning_->load(); }
    // The same, readable after the window has gone (the reader may outlive it).
    std::shared_ptr<const std::atomic<bool>> OutputReaderState() const { return readerRunning_; }

  protected:
    void RunFinalStep() override { RunFlashStep(); }

  private:
    class OutputReader;
    // The flash step after the unpacking, with its result.
    void StartFlashTool(int extracted);
    // Appends `piece` to the tool's output shown; `afresh`: older output was cut away before
    // it, so it replaces what is shown.
    void ShowToolOutput(const QString& piece, bool afresh);
    void ShowToolEnded();
    std::shared_ptr<std::atomic<bool>> readerRunning_ = std::make_shared<std::atomic<bool>>(false);
    std::function<uint64_t()> outputTickMs_;  // null: the system tick count
};

}  // namespace lumo
