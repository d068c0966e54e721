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
    kDownloadOk = 0,          // body complete, or stopped through downloadStopRequested
    kDownloadOpenFailed = 1,  // address unusable, host unreachable, or HTTP status >= 400
    kDownloadFileFailed = 2,  // the local file could not be created
    kDownloadReadFailed = 3,  // the body broke off, stalled, crawled, grew past its bound,
                              // or could not be written
    kDownloadOffline = 4,     // the transfer machinery could not start
};

// The most a download without a size of its own (a manifest) may bring.
inline constexpr uint64_t kDefaultMaxDownloadBytes = uint64_t{16} << 20;

struct DownloadOptions : Waits {
    // Rest after reading whenever more than 50 ms passed since the last rest, as long again,
    // so a download leaves half the line to everything else. Benchmarks switch it off.
    bool throttle = true;
    std::chrono::milliseconds connectTimeout{15000};
    // A server that delivers nothing for this long has failed (checked about every second).
    std::chrono::milliseconds stallTimeout{30000};
    // A transfer slower than lowSpeedLimit bytes a second for lowSpeedTime has failed: a
    // server that drips a byte now and then must not hold an update open for ever.
    long lowSpeedLimit = 1024;
    std::chrono::seconds lowSpeedTime{60};
    // The most the body may hold: a larger announced length fails before anything is
    // written, a body that grows past it fails as soon as it does. The worker gives each file
    // its manifest "Size"; everything else (a manifest, its signature) gets the default.
    uint64_t maxBytes = kDefaultMaxDownloadBytes;
    // The authorities whose certificates are trusted, as a PEM file; empty: the system's.
    std::string trustedCertificates;
    // Keep a body that ends early in the per-user store of parts (part_store.h) with the
    // server's validator, and ask only for the rest next time. The finished file is moved to
    // the local path. Only files worth it resume: a manifest is fetched whole every time.
    // The caller holds the part's lock (DownloadLock). A kept part as long as `maxBytes` is
    // taken as the whole body: a resumed download's bound is the file's exact size.
    bool resume = false;
    // How often a transient failure (refused, reset, timed out, 5xx, 429) is tried again,
    // after pauses of 1 s, 2 s, 4 s ... (or the server's Retry-After, at most retryAfterCap).
    int retries = 0;
    std::chrono::seconds retryAfterCap{60};
    // Set to true when the finished file was put together from a kept partial body, so a
    // caller whose check of it fails knows to fetch it once more from zero.
    bool* resumed = nullptr;
};

// Production retries of a file download.
inline constexpr int kDownloadRetries = 3;

inline constexpr size_t kDownloadReadSize = 32768;
inline constexpr uint64_t kProgressIntervalMs = 250;

// Fetches `url` (http or https; redirects followed, never from https to http, TLS verified,
// the usual proxy variables honoured) into `localPath`, whose folder must exist. Sends
// UpdateNotify::Progress to `notifyWindow` (if any) about every 250 ms while the length is known,
// and whenever the received count reaches the announced length. Blocks the calling thread.
int DownloadToFile(const std::string& url, const std::string& localPath,
                   UpdateNotifyWindow* notifyWindow, const DownloadOptions& options = {});

}  // namespace lumo::updater
