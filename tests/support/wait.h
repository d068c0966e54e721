#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace lumo::test {

// Processes Qt events until `done` holds or `timeout` passes; true if it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs `onExpiry` on a thread of its own when `timeout` passes before the watchdog is
// destroyed. For a test whose GUI thread waits for something only the test itself ends (a
// child that lingers until told): should the test's own step never come, the wait still
// ends, and the test fails instead of hanging.
class Watchdog {
  public:
    explicit Watchdog(std::function<void()> onExpiry,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20))
        : thread_([this, onExpiry = std::move(onExpiry), timeout] {
              std::unique_lock lock(mutex_);
              if (changed_.wait_for(lock, timeout, [this] { return disarmed_; })) return;
              fired_ = true;
              onExpiry();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool Fired() const { return fired_.load(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace lumo::test
