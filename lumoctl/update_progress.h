#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "updater_engine/headless_update.h"

namespace lumo::ctl {

// How far an update is, for a person: on a terminal one line redrawn in place (at most ten
// times a second, by `nowMs`), elsewhere a plain line per file and step. What a tool or script
// writes follows line by line, each line after `prefix` ("usb:1-2: ", or nothing) and cut to
// its newest kLongestToolLine bytes. Everything goes through `write`.
class UpdateProgressReport : public updater::UpdateProgress {
  public:
    static constexpr size_t kLongestToolLine = 16 << 10;

    UpdateProgressReport(std::function<void(const std::string&)> write, bool terminal,
                         std::string prefix, std::function<uint64_t()> nowMs);

    void Totals(uint32_t files, uint32_t bytes) override;
    void FileStarted(const std::string& name) override;
    void Transfer(uint32_t received, uint32_t contentLength) override;
    void FileDone(uint32_t files, uint32_t bytes) override;
    void Verifying(const std::string& name) override;
    void Step(const std::string& text) override;
    void ToolOutput(const std::string& bytes) override;
    // Ends the line being redrawn and what the tool left without a line end.
    void Finish();

  private:
    void Draw(bool force);
    void EndBar();
    void Line(const std::string& text);

    std::function<void(const std::string&)> write_;
    bool terminal_;
    std::string prefix_;
    std::function<uint64_t()> nowMs_;
    uint32_t totalFiles_ = 0;
    uint64_t totalBytes_ = 0;
    uint32_t filesDone_ = 0;
    uint64_t bytesDone_ = 0;  // of the files done
    uint64_t received_ = 0;   // of the current file
    std::string current_;     // the file being downloaded
    bool barShown_ = false;   // a bar line is open on the terminal
    size_t barWidth_ = 0;     // what the last bar took, to blank what a shorter one leaves
    uint64_t drawnAt_ = 0;
    bool drawnOnce_ = false;
    std::string toolLine_;      // the tool's line not yet ended
    bool afterReturn_ = false;  // the tool's last byte was a carriage return
};

// "27.0 MB", "512 KB", "12 bytes".
std::string SizeText(uint64_t bytes);

}  // namespace lumo::ctl
