#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "ui/message_box.h"

class QDialog;

namespace lumo::ui {

// Where a run without anyone at the screen (end-to-end tests, the demo) watches and steers
// the programs. The programs only call these points; what they do is installed by builds
// made for tests and the demo (test_hooks/). A shipped program installs nothing, and every
// point then does nothing.
class RunHooks {
  public:
    virtual ~RunHooks() = default;

    // Whether Trace writes anywhere: a caller may skip building a costly line.
    virtual bool Tracing() const { return false; }
    // A message box, or a change of an updater window's status line, button or tool output.
    virtual void Trace(const QString& line) { (void)line; }
    // The answer to a message box with `buttons`, given instead of showing it; none: show it.
    virtual std::optional<MessageAnswer> Answer(MessageButtons buttons) {
        (void)buttons;
        return std::nullopt;
    }
    // The client's main window has been made and is about to run.
    virtual void ClientWindowReady(QDialog& window) { (void)window; }
    // An updater window reached a state worth a look ("flashing", "finished", "failed");
    // `ends`: the state is the end of the run.
    virtual void UpdaterStateReached(QDialog& window, const QString& state, bool ends) {
        (void)window;
        (void)state;
        (void)ends;
    }
};

// Installs `hooks` for the rest of the process. Called once, at the start of main, before
// any other thread exists.
void InstallRunHooks(std::unique_ptr<RunHooks> hooks);
RunHooks& Hooks();

}  // namespace lumo::ui
