#pragma once

#include <functional>
#include <string>

namespace lumo::updater {

// Where the updaters keep what they write: the manifests' local copies, "Update", "OTAUpdate",
// "Backup", "TrustState.ini" and the files an update places in "<INSTDIR>". That is the program
// folder itself, as always, while whoever runs them may write to it (a per-user install).
// A system-wide install (/usr/lib/lumo, owned by the package manager) is not: then each user
// gets a work folder of their own, "<data home>/lumo/" ($XDG_DATA_HOME or ~/.local/share),
// made private to them, with an "adb" link to the program folder's adb so that what runs there
// finds it as it would beside the programs. Nothing is ever written into the program folder
// then: the package manager alone replaces its files.
//
// `programDirectory` ends with '/'; so does the result. When the work folder cannot be made
// (no home, a file in its place), the program folder is used as before.
std::string WorkFolderFor(const std::string& programDirectory, const std::string& dataHome,
                          const std::function<bool(const std::string&)>& writable);

// Whether the program folder is the package manager's: below /usr (not /usr/local), where by
// the file system's own rules nothing but packages writes, whoever may.
bool PackageManaged(const std::string& programDirectory);

// The same for this user: the data home from XDG_DATA_HOME or HOME; the program folder counts
// as writable when the system lets this process write it and it is not the package manager's
// (so root, too, leaves a package's files to it).
std::string WorkFolderFor(const std::string& programDirectory);

}  // namespace lumo::updater
