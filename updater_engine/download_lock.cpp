/*
 * Takes the lock on the partial download of an address, at once or by trying again until it is
 * free. Both ways go through Try, which turns the lock's answer into an outcome.
 */
#include "updater_engine/download_lock.h"

namespace lumo::updater {

namespace {
constexpr uint64_t kRetryMs = 100;
}

DownloadLock::Outcome DownloadLock::Try(const std::string& url) {
    switch (lock_.TryTake(PartialDownloadPath(url))) {
        case PartLock::Take::kTaken:
            return Outcome::kHeld;
        case PartLock::Take::kBusy:
            return Outcome::kBusy;
        case PartLock::Take::kUnusable:
            break;
    }
    return Outcome::kUnshared;
}

DownloadLock::Outcome DownloadLock::Acquire(const std::string& url, const Waits& waits,
                                            const std::function<bool()>& cancelled) {
    for (;;) {
        const Outcome outcome = Try(url);
        if (outcome != Outcome::kBusy) return outcome;
        // Asked only after a busy try, so a free lock is taken even when the cancel came first.
        if (cancelled && cancelled()) return Outcome::kCancelled;
        waits.Sleep(kRetryMs);
    }
}

DownloadLock::Outcome DownloadLock::TryAcquire(const std::string& url) {
    return Try(url);
}

}  // namespace lumo::updater
