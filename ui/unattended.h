#pragma once

#include <QString>
#include <optional>

#include "ui/message_box.h"

class QApplication;

namespace lumo::ui {

// Runs without anyone at the screen (the demo, end-to-end tests) are steered through the
// environment; without these variables nothing changes:
//   LUMO_UI_TRACE=<file>     every message box and every change of an updater window's
//                            status line, button and tool output is appended as a line;
//   LUMO_UI_ANSWERS=<list>   message boxes are not shown but answered in turn from the
//                            comma-separated list (ok, cancel, yes, no; yes and no also
//                            answer OK/Cancel boxes); when the list is used up, boxes are
//                            shown again;
//   LUMO_DEMO_TOUR=<folder>  the demo's tour: the programs picture their windows into the
//                            folder as they go (see client/demo_tour.h) and close at the end.
//   LUMO_SCREENSHOT_TO=<file> the client pictures its window into the file and closes.
// They exist only in builds made with LUMO_TEST_HOOKS (development, sanitizer and demo
// builds); a shipped program reads none of them.
void TraceUi(const QString& line);

// The value of one of the variables above; empty in builds without the hooks.
QString TestHook(const char* name);

// The next scripted answer for a box with `buttons`, if the environment holds one.
std::optional<MessageAnswer> TakeScriptedAnswer(MessageButtons buttons);

// SIGINT and SIGTERM close the program's windows as their close boxes would (the modal
// window's close handling runs, so cancels and clean-ups happen), and every message box
// asked for afterwards is answered at once with its cancelling answer.
void CloseWindowsOnTerminationSignals(QApplication& app);
bool TerminationRequested();

}  // namespace lumo::ui
