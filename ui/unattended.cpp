/*
 * Lets a run go on without anyone at the screen: passes trace lines and message box questions to
 * the run's hooks, and turns SIGINT and SIGTERM into ordinary window closing. The signal handler
 * only writes a byte to a socket pair; the event loop sees it and does the closing.
 */
#include "ui/unattended.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <atomic>
#include <csignal>

#include "ui/run_hooks.h"

namespace lumo::ui {
namespace {

std::atomic<bool> terminationRequested{false};
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    // Qt must not be called from a signal handler, but write() may be.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void TraceUi(const QString& line) {
    Hooks().Trace(line);
}

bool Tracing() {
    return Hooks().Tracing();
}

std::optional<MessageAnswer> TakeScriptedAnswer(MessageButtons buttons) {
    if (terminationRequested) {
        return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Cancel;
    }
    return Hooks().Answer(buttons);
}

void CloseWindowsOnTerminationSignals(QApplication& app) {
    if (signalPipe[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char bytes[16];
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], bytes, sizeof bytes);
        // Set before any window closes, so a question asked by its close handling is answered at
        // once.
        terminationRequested = true;
        // A message box first, then the window behind it; each runs its own close handling.
        while (QWidget* modal = QApplication::activeModalWidget()) {
            // A window that refuses to close stays the active modal one, and the loop would never
            // end.
            if (!modal->close()) break;
        }
        QApplication::closeAllWindows();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool TerminationRequested() {
    return terminationRequested;
}

}  // namespace lumo::ui
