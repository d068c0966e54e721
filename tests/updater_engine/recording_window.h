/*
 * A window for tests that keeps what the updater tells it. Each notification is flattened into an
 * Event and stored under a mutex; then waiters are woken and the onEvent hook runs, on the
 * notifying thread. A test can block in WaitFor and read the result through Events or Codes.
 */
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "updater_engine/update_notify.h"

namespace lumo::test {

using updater::UpdateNotify;
using updater::UpdateNotifyPayload;
using updater::UpdateNotifyWindow;

// Records every notification with a copy of its payload, as the updater's window would.
class RecordingWindow : public UpdateNotifyWindow {
  public:
    struct Event {
        UpdateNotify code = UpdateNotify::Finished;
        uint32_t a = 0;  // files / content length / finished
        uint32_t b = 0;  // bytes / received
        std::string name = {};
    };

    void OnUpdateNotify(UpdateNotify code, const UpdateNotifyPayload& payload) override {
        Event event;
        event.code = code;
        if (payload.totals != nullptr) {
            event.a = payload.totals->files;
            event.b = payload.totals->bytes;
        }
        if (payload.progress != nullptr) {
            event.a = payload.progress->contentLength;
            event.b = payload.progress->received;
        }
        if (payload.fileName != nullptr) event.name = *payload.fileName;
        // Comes after the totals and progress branches because it reuses `a`: for Finished the
        // result wins.
        if (code == UpdateNotify::Finished) event.a = static_cast<uint32_t>(payload.finished);
        {
            // The lock ends with this block, before onEvent is called, so a hook may call Events()
            // or Codes() without locking the mutex twice.
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
        if (onEvent) onEvent(event);
    }

    void ShowUpdateMessage(const std::string& text, const std::string& caption) override {
        std::lock_guard lock(mutex_);
        messages.push_back({text, caption});
    }

    std::vector<Event> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The codes in order, with runs of Progress folded into one.
    std::vector<int> Codes() const {
        std::vector<int> codes;
        for (const Event& e : Events()) {
            const int code = static_cast<int>(e.code);
            // 1003, 1003, 1003 becomes a single 1003; another code in between starts a new run.
            if (code == 1003 && !codes.empty() && codes.back() == 1003) continue;
            codes.push_back(code);
        }
        return codes;
    }

    // `done` runs with the mutex held, so it must use the vector it is given and not call
    // Events(). Events already recorded count, and false means the time ran out.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(events_); });
    }

    std::function<void(const Event&)> onEvent;
    std::vector<std::pair<std::string, std::string>> messages;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace lumo::test
