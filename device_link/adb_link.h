#pragma once

#include <string>

namespace lumo {

// The program folder's "adb/adb" is usually a link to the system's adb. When it points nowhere
// (adb was removed, or installed after Lumo somewhere else) and an adb is found in PATH, the
// link is made to point at it, replacing only the link itself. Returns the link's path when it
// still points nowhere afterwards; empty when adb is there (or was never a link).
std::string RepairAdbLink(const std::string& adbPath);

}  // namespace lumo
