#pragma once

#include <cstdint>
#include <string>

namespace lumo::platform {

// Bytes that this user may still write on the file system that holds `path` (an existing
// file or folder). When it cannot be told, the largest value: an unknown amount decides
// nothing, and a full disk still shows up as a failed write.
uint64_t FreeSpaceBytes(const std::string& path);

// The smallest allocation of the file system that holds `path`: its fragment (else block)
// size. 0 when it cannot be told.
uint64_t FileSystemBlockBytes(const std::string& path);

// Files and folders this user may still make on the file system that holds `path`; the
// largest value when it cannot be told or the file system has no fixed number of them.
uint64_t FreeInodes(const std::string& path);

}  // namespace lumo::platform
