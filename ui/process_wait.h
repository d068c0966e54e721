#pragma once

#include <QObject>
#include <chrono>
#include <optional>

#include "platform/process.h"

namespace lumo::ui {

// Waits on the GUI thread for `child` to end while the event loop turns: windows paint and
// answer the desktop, timers run, queued calls and calls from other threads (RunOnGuiThread)
// are served. It runs inside the caller's event handling like a modal dialog's loop does, so
// the caller decides which input may reach its windows meanwhile (see InputBlocker).
// Returns the child's exit code (as ChildProcess::Wait gives it) once it has ended; nothing
// when the wait was given up first, because `guard` (if given) has been destroyed or the
// application is quitting: the child then runs on, and its object reaps it in the background
// once it goes. A caller whose `guard` is itself must not touch itself after nothing.
std::optional<int> WaitForProcessEnd(platform::ChildProcess& child, const QObject* guard = nullptr);

// How long the waiting thread waits at a time before it looks whether the wait was given up;
// the child's end itself is seen at once.
inline constexpr std::chrono::milliseconds kProcessWaitSlice{100};

}  // namespace lumo::ui
