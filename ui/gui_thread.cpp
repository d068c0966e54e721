#include "ui/gui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace lumo::ui {
namespace {

struct PendingCall {
    std::function<void()> fn;
    bool running = false;
    bool done = false;
    bool abandoned = false;
};

// Never destroyed: a worker may still wait on them while the process exits, and destroying
// a condition variable with waiters blocks the exit.
std::mutex& gMutex = *new std::mutex;
std::condition_variable& gChanged = *new std::condition_variable;
std::atomic<bool> gShutdown{false};
int gWaiting = 0;

}  // namespace

bool IsGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

bool RunOnGuiThread(const std::function<void()>& fn) {
    auto call = std::make_shared<PendingCall>();
    std::unique_lock lock(gMutex);
    // Checked and posted under the lock: the programs shut the calls down before their
    // application object goes, so nothing is ever posted to an application being destroyed.
    if (gShutdown.load()) return false;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    if (QThread::currentThread() == app->thread()) {
        lock.unlock();
        fn();
        return true;
    }
    call->fn = fn;
    const bool queued = QMetaObject::invokeMethod(
        app,
        [call] {
            {
                std::lock_guard guard(gMutex);
                if (call->abandoned || gShutdown.load()) return;
                call->running = true;
            }
            call->fn();
            {
                std::lock_guard guard(gMutex);
                call->done = true;
            }
            gChanged.notify_all();
        },
        Qt::QueuedConnection);
    if (!queued) return false;
    ++gWaiting;
    // A call already running is waited for even after shut-down: `fn` may refer to the
    // caller's stack.
    gChanged.wait(lock, [&] { return call->done || (gShutdown.load() && !call->running); });
    --gWaiting;
    if (!call->done) {
        call->abandoned = true;
        return false;
    }
    return true;
}

void ShutdownGuiCalls() {
    {
        std::lock_guard lock(gMutex);
        gShutdown = true;
    }
    gChanged.notify_all();
}

int WaitingGuiCalls() {
    std::lock_guard lock(gMutex);
    return gWaiting;
}

void ResumeGuiCalls() {
    std::lock_guard lock(gMutex);
    gShutdown = false;
}

}  // namespace lumo::ui
