#pragma once

#include <QString>
#include <optional>

#include "ui/message_box.h"

class QApplication;

namespace lumo::ui {

// A line for the run's trace (RunHooks::Trace), and whether there is one.
void TraceUi(const QString& line);
bool Tracing();

// The answer to a message box with `buttons` that is not to be shown: the cancelling answer
// once a termination was asked for, else what the run's hooks answer (RunHooks::Answer).
std::optional<MessageAnswer> TakeScriptedAnswer(MessageButtons buttons);

// SIGINT and SIGTERM close the program's windows as their close boxes would (the modal
// window's close handling runs, so cancels and clean-ups happen), and every message box
// asked for afterwards is answered at once with its cancelling answer.
void CloseWindowsOnTerminationSignals(QApplication& app);
bool TerminationRequested();

}  // namespace lumo::ui
