#pragma once

#include <string>

namespace lumo::updater {

// Deletes `folder` and everything in it. A folder its owner may not write or search (an
// archive may bring 0555 or 0000) is opened to its owner before it is emptied; links are
// removed, never followed. True when the folder itself is gone; a file or link in its place
// is not a folder and makes it fail. Everything below the folder is named relative to its
// parent's descriptor, so a tree deeper or longer than a path may be (PATH_MAX) goes as well,
// without recursion, in memory that grows by a few dozen bytes per level, and with at most
// three descriptors open. The walk stops (false) at the first entry it cannot remove, or when
// a folder it went down into was moved away meanwhile.
bool RemoveFolderTree(const std::string& folder);

}  // namespace lumo::updater
