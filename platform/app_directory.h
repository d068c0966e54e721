#pragma once

#include <string>

namespace lumo::platform {

// Folder of the running executable, ending in '/'. Every program finds its own files and
// helper tools (adb/adb, the updaters, the work folders) by appending a fixed name to it.
// Returns an empty string if the executable's path cannot be read.
std::string GetAppDirectory();

}  // namespace lumo::platform
