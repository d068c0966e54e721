#pragma once

#include <functional>
#include <string>

#include "updater_engine/part_store.h"
#include "updater_engine/waits.h"

namespace lumo::updater {

// Held by the process that fetches an address into the per-user cache, so that two updaters
// after the same file (two headsets updated at once, say) never write one kept part together:
// the second waits, then finds the file verified and kept. The lock goes with the process, so
// one that dies leaves nothing held.
class DownloadLock {
  public:
    enum class Outcome {
        kHeld,       // this process may write the kept part of the address
        kBusy,       // another process writes it (only without waiting)
        kUnshared,   // the part cannot be shared safely: download into a private file instead
        kCancelled,  // the wait was cancelled
    };

    // Waits for the lock of `url`, resting 100 ms between tries through `waits`, until it is
    // held, found unusable, or `cancelled` says so.
    Outcome Acquire(const std::string& url, const Waits& waits,
                    const std::function<bool()>& cancelled);
    // Takes the lock of `url` only if nobody holds it, without waiting.
    Outcome TryAcquire(const std::string& url);
    void Release() { lock_.Release(); }

  private:
    Outcome Try(const std::string& url);

    PartLock lock_;
};

}  // namespace lumo::updater
