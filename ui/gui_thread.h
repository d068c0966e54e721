#pragma once

#include <functional>

namespace lumo::ui {

// Runs `fn` on the GUI thread and waits until it has returned, so that worker threads
// (USB watcher, refresh, install, update workers) can touch widgets. Called on the GUI
// thread it runs `fn` directly. Returns false without running `fn` once the GUI has been
// shut down (ShutdownGuiCalls) or when there is no application; a waiting caller is then
// released, so a worker never hangs on a window that is gone.
bool RunOnGuiThread(const std::function<void()>& fn);

// True on the thread that owns the application object.
bool IsGuiThread();

// Releases every caller waiting in RunOnGuiThread and makes later calls return false.
// The programs call it when their main window has closed, before joining worker threads.
void ShutdownGuiCalls();

// How many worker threads are waiting in RunOnGuiThread right now.
int WaitingGuiCalls();

// Undoes ShutdownGuiCalls (tests run several windows in one process).
void ResumeGuiCalls();

}  // namespace lumo::ui
