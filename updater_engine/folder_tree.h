#pragma once

#include <string>

namespace lumo::updater {

// Deletes `folder` and everything in it. A folder its owner may not write or search (an
// archive may bring 0555 or 0000) is opened to its owner before it is emptied; links are
// removed, never followed. True when the folder itself is gone; a file or link in its place
// is not a folder and makes it fail.
bool RemoveFolderTree(const std::string& folder);

}  // namespace lumo::updater
