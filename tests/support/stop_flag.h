#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumo::test {

// Paces a simulated slow peer: the peer waits between its bytes on this flag, so the test
// ends it at once by setting the flag instead of waiting for a sleep to run out.
class StopFlag {
  public:
    void Set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    // True as soon as the flag is set; false when `pause` has passed without it.
    bool WaitFor(std::chrono::milliseconds pause) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, pause, [this] { return set_; });
    }
    bool IsSet() {
        std::lock_guard lock(mutex_);
        return set_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace lumo::test
