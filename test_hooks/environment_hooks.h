#pragma once

#include <QString>
#include <mutex>

#include "ui/run_hooks.h"

namespace lumo::test_hooks {

// The run hooks of test and demo builds, steered through the environment; without these
// variables nothing changes:
//   LUMO_UI_TRACE=<file>     every message box and every change of an updater window's
//                            status line, button and tool output is appended as a line;
//   LUMO_UI_ANSWERS=<list>   message boxes are not shown but answered in turn from the
//                            comma-separated list (ok, cancel, yes, no; yes and no also
//                            answer OK/Cancel boxes); when the list is used up, boxes are
//                            shown again;
//   LUMO_DEMO_TOUR=<folder>  the demo's tour: the updaters picture their windows into the
//                            folder at each state and close at their end (the client's tour
//                            is ClientHooks').
class EnvironmentHooks : public ui::RunHooks {
  public:
    bool Tracing() const override;
    void Trace(const QString& line) override;
    std::optional<ui::MessageAnswer> Answer(ui::MessageButtons buttons) override;
    void UpdaterStateReached(QDialog& window, const QString& state, bool ends) override;

  private:
    std::mutex traceMutex_;
    std::mutex answersMutex_;
    int answersUsed_ = 0;
};

// The settings of the stand-in programs tests put where adb and the flashing tool go.
inline constexpr const char* kStandInSettings = "LUMO_FAKE_";

// Installs EnvironmentHooks for this process; the stand-ins' settings reach every child, all
// of ours our own programs (platform::PassTestSettingsToChildren).
void InstallEnvironmentHooks();

}  // namespace lumo::test_hooks
