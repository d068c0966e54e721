#pragma once

#include <string>

namespace lumo::platform {

// Ends (SIGKILL) every process of this user that runs a program called `name` (compared
// without regard to letter case) from inside `folder` or any folder below it: either its
// executable file, or, for a script run by an interpreter, the script (its first argument,
// taken from the process's working folder when relative). A same-named program anywhere
// else, and every process of another user, is passed over; the caller itself is spared.
// Does not wait for them to vanish. Returns how many were signalled.
int TerminateProcessesByName(const std::string& name, const std::string& folder);

}  // namespace lumo::platform
