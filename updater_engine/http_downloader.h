#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "updater_engine/update_notify.h"
#include "updater_engine/waits.h"

namespace lumo::updater {

// Set to 1 by the updater's cancel; every download in the process ends at its next read and
// counts as complete. Nothing sets it back.
extern std::atomic<int> downloadStopRequested;

// Results of DownloadToFile.
enum DownloadResult : int {
    kDownloadOk = 0,           // body complete, or stopped through downloadStopRequested
    kDownloadOpenFailed = 1,   // address unusable, host unreachable, or HTTP status >= 400
    kDownloadFileFailed = 2,   // the local file could not be created
    kDownloadReadFailed = 3,   // the body broke off, stalled, or could not be written
    kDownloadOffline = 4,      // the transfer machinery could not start
};

struct DownloadOptions : Waits {
    // Rest after reading whenever more than 50 ms passed since the last rest, as long again,
    // so a download leaves half the line to everything else. Benchmarks switch it off.
    bool throttle = true;
    std::chrono::milliseconds connectTimeout{15000};
    // A server that delivers nothing for this long has failed (checked about every second).
    std::chrono::milliseconds stallTimeout{30000};
};

inline constexpr size_t kDownloadReadSize = 32768;
inline constexpr uint64_t kProgressIntervalMs = 250;

// Fetches `url` (http or https; redirects followed, TLS verified, the usual proxy variables
// honoured) into `localPath`, whose folder must exist. Sends UpdateNotify::Progress to
// `notifyWindow` (if any) about every 250 ms while the length is known, and whenever the
// received count reaches the announced length. Blocks the calling thread.
int DownloadToFile(const std::string& url, const std::string& localPath,
                   UpdateNotifyWindow* notifyWindow, const DownloadOptions& options = {});

}  // namespace lumo::updater
