#pragma once

#include <functional>
#include <string>

#include "updater_engine/waits.h"

namespace lumo::updater {

// Held by the process that fetches an address into the per-user cache, so that two updaters
// after the same file (two headsets updated at once, say) never write one kept part together:
// the second waits, then finds the file verified and kept. The lock goes with the process, so
// one that dies leaves nothing held.
class DownloadLock {
public:
    DownloadLock() = default;
    ~DownloadLock();
    DownloadLock(DownloadLock&& other) noexcept;
    DownloadLock& operator=(DownloadLock&& other) noexcept;
    DownloadLock(const DownloadLock&) = delete;
    DownloadLock& operator=(const DownloadLock&) = delete;

    // Waits for the lock of `url`, resting 100 ms between tries through `waits`. False when
    // `cancelled` said so first. Without a cache folder there is nothing to share and nothing
    // to wait for: true at once.
    bool Acquire(const std::string& url, const Waits& waits, const std::function<bool()>& cancelled);
    // Takes the lock of `url` only if nobody holds it: false, without waiting, when somebody
    // does. Without a cache folder, as Acquire: true at once.
    bool TryAcquire(const std::string& url);
    void Release();

private:
    // Opens the lock file of `url`; false when there is nothing to share through.
    bool Open(const std::string& url);
    // Whether another process holds the open lock file; if not, this one holds it now (or the
    // file cannot be locked at all, and the download goes on alone).
    bool HeldElsewhere();

    int fd_ = -1;
};

}  // namespace lumo::updater
