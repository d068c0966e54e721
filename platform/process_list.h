#pragma once

#include <string>

namespace lumo::platform {

// Ends (SIGKILL) every process of this user whose executable file is called `name`,
// compared without regard to letter case; the caller itself is spared, and processes of
// other users are passed over. Does not wait for them to vanish. Returns how many were
// signalled.
int TerminateProcessesByName(const std::string& name);

}  // namespace lumo::platform
