/*
 * Shows an update's progress as text handed to a write callback. On a terminal the download is a
 * single bar redrawn in place; elsewhere the events become plain lines. Totals, FileStarted,
 * Transfer and FileDone keep the counts that Draw turns into the bar, while ToolOutput gathers raw
 * bytes into lines. Whole lines go through Line, which closes an open bar first. Finish must come
 * last, to end the bar and bring out an unfinished tool line.
 */
#include "lumoctl/update_progress.h"

#include <algorithm>
#include <cstdio>

#include "lumoctl/report.h"

namespace lumo::ctl {

namespace {

constexpr uint64_t kRedrawMs = 100;
constexpr int kBarCells = 24;

}  // namespace

std::string SizeText(uint64_t bytes) {
    char text[32];
    // Decimal units: 12345678 gives "12.3 MB", 45600 gives "46 KB" and 999 gives "999 bytes".
    if (bytes >= 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1000) {
        std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

UpdateProgressReport::UpdateProgressReport(std::function<void(const std::string&)> write,
                                           bool terminal, std::string prefix,
                                           std::function<uint64_t()> nowMs)
    : write_(std::move(write)),
      terminal_(terminal),
      prefix_(std::move(prefix)),
      nowMs_(std::move(nowMs)) {}

void UpdateProgressReport::Totals(uint32_t files, uint32_t bytes) {
    totalFiles_ = files;
    totalBytes_ = bytes;
    filesDone_ = 0;
    bytesDone_ = 0;
    if (!terminal_ && files > 0) {
        Line("lumoctl: " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
             SizeText(bytes) + " in all");
    }
}

void UpdateProgressReport::FileStarted(const std::string& name) {
    current_ = TerminalText(name);
    // The previous file's bytes are already in `bytesDone_`; left here, they would be counted
    // twice.
    received_ = 0;
    if (terminal_) {
        Draw(true);
    } else {
        Line("lumoctl: downloading " + current_);
    }
}

void UpdateProgressReport::Transfer(uint32_t received, uint32_t) {
    received_ = received;
    // Without a terminal nothing is written, or a log would fill with a line for each piece
    // received.
    if (terminal_) Draw(false);
}

void UpdateProgressReport::FileDone(uint32_t files, uint32_t bytes) {
    filesDone_ = files;
    // A running total over the files, not this file's size: it replaces the old value.
    bytesDone_ = bytes;
    received_ = 0;
    if (terminal_) Draw(true);
}

void UpdateProgressReport::Verifying(const std::string& name) {
    Line("lumoctl: checking " + name);
}

void UpdateProgressReport::Step(const std::string& text) {
    Line("lumoctl: " + prefix_ + TerminalText(text));
}

void UpdateProgressReport::ToolOutput(const std::string& bytes) {
    for (const char c : bytes) {
        // A carriage return ends a line as a line feed does ("\r\n" once): a tool's progress
        // drawn in place becomes lines.
        if (c == '\n' && afterReturn_) {
            // The flag is a member, so a "\r\n" split between two calls still ends just one line.
            afterReturn_ = false;
            continue;
        }
        afterReturn_ = c == '\r';
        if (c == '\n' || c == '\r') {
            Line(prefix_ + TerminalText(toolLine_));
            toolLine_.clear();
            continue;
        }
        // What the tool writes is shown, never obeyed: each line is made printable as a whole
        // (a character may come in two reads), so no control sequence reaches the terminal.
        toolLine_.push_back(c);
        // A line without end keeps its newest bytes, as the window keeps them.
        if (toolLine_.size() > kLongestToolLine + kLongestToolLine / 4)
            toolLine_.erase(0, toolLine_.size() - kLongestToolLine);
    }
}

void UpdateProgressReport::Finish() {
    EndBar();
    if (!toolLine_.empty()) {
        // ToolOutput lets a line grow a quarter past the limit, which spares it an erase at each
        // byte, so the rest is cut here.
        if (toolLine_.size() > kLongestToolLine)
            toolLine_.erase(0, toolLine_.size() - kLongestToolLine);
        Line(prefix_ + TerminalText(toolLine_));
        toolLine_.clear();
    }
}

void UpdateProgressReport::Draw(bool force) {
    const uint64_t now = nowMs_ ? nowMs_() : 0;
    // The first draw and forced ones skip the wait. Without a clock `now` stays 0, so after the
    // first draw only forced ones appear.
    if (!force && drawnOnce_ && now - drawnAt_ < kRedrawMs) return;
    drawnAt_ = now;
    drawnOnce_ = true;
    // Capped at the total, so the percentage cannot pass 100 and the count of '-' cells cannot go
    // negative.
    const uint64_t done = std::min<uint64_t>(bytesDone_ + received_, totalBytes_);
    const int percent = totalBytes_ == 0 ? 0 : static_cast<int>(done * 100 / totalBytes_);
    // Rounded down: 50% fills 12 of 24 cells and 99% fills 23, so the bar is full only at 100%.
    const int cells = percent * kBarCells / 100;
    std::string bar = "lumoctl: [" + std::string(static_cast<size_t>(cells), '#') +
                      std::string(static_cast<size_t>(kBarCells - cells), '-') + "] " +
                      std::to_string(percent) + "%  " + SizeText(done) + " of " +
                      SizeText(totalBytes_) + "  file " +
                      std::to_string(std::min(filesDone_ + 1, std::max(totalFiles_, 1u))) + "/" +
                      std::to_string(totalFiles_) + " " + current_;
    const size_t width = bar.size();
    // A carriage return erases nothing, so spaces cover the tail of a longer bar: 55 characters
    // after 60 get 5 spaces.
    if (width < barWidth_) bar += std::string(barWidth_ - width, ' ');
    barWidth_ = width;
    write_("\r" + bar);
    barShown_ = true;
}

void UpdateProgressReport::EndBar() {
    if (!barShown_) return;
    write_("\n");
    barShown_ = false;
    // The next bar starts on an empty line and has nothing to cover.
    barWidth_ = 0;
}

void UpdateProgressReport::Line(const std::string& text) {
    // Otherwise the text would continue on the bar's own line.
    EndBar();
    write_(text + "\n");
}

}  // namespace lumo::ctl
