#include "ui/process_wait.h"

#include <QEventLoop>
#include <QPointer>
#include <atomic>
#include <thread>

namespace lumo::ui {

std::optional<int> WaitForProcessEnd(platform::ChildProcess& child, const QObject* guard) {
    if (child.HasEnded()) return child.Wait();
    const QPointer<const QObject> guarded(guard);
    QEventLoop loop;
    if (guard != nullptr) QObject::connect(guard, &QObject::destroyed, &loop, &QEventLoop::quit);
    std::atomic<bool> givenUp{false};
    std::atomic<bool> ended{false};
    // The child is touched only by this thread until it has been joined.
    std::thread waiter([&child, &loop, &givenUp, &ended] {
        while (!givenUp.load()) {
            if (child.WaitFor(kProcessWaitSlice)) {
                ended = true;
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
                return;
            }
        }
    });
    // Ends at the queued quit, when the guard goes, or at once when the application quits
    // (which ends every event loop, this one too).
    loop.exec();
    givenUp = true;
    waiter.join();
    if (!ended.load() || (guard != nullptr && guarded.isNull())) return std::nullopt;
    return child.Wait();
}

}  // namespace lumo::ui
