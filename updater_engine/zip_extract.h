#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/free_space.h"

namespace lumo::updater {

// Extracts every entry of the zip archive `archivePath` below the folder `destination`
// (created when missing), keeping the archive's folders and its entries' permission bits
// (masked by the umask; set-id bits are never restored; folders always stay open to their
// owner). What an earlier archive left where an entry goes gives way: files are replaced, a
// folder in a file's place is removed, folders the owner may not write are opened. Large archives
// are streamed, zip64 included. An entry that would land outside the destination (".." or an
// absolute name), that would be written through a link, or that is anything but a file or a folder
// (a link, a device node, a pipe, a socket) fails the extraction; entries before it stay where they
// were written, inside the destination.
//
// Before anything is written the archive's directory is read through, and the extraction
// fails there when
// - an entry could not be named afterwards or lies too deep: its name joined to the absolute
//   destination is PATH_MAX (4096, the terminating NUL included) or longer, one of its
//   components is longer than NAME_MAX (255), or it lies more than 64 folders deep;
// - the archive holds more than 100,000 entries, or its names would make more than 100,000
//   files and folders (folders they imply without an entry of their own included);
// - `freeSpace` of the destination is below what the archive takes on disk: each file its
//   declared size rounded up to whole blocks, one block at least, and each folder one block,
//   plus 256 bytes of inode for either. The block is `blockSize` of the destination, taken as
//   no less than 4096 and no more than 65536 bytes;
// - `freeInodes` of the destination is below the number of files and folders it would make.
// The archive is held to the sizes it declares: an entry that brings more data than it
// declared fails as soon as it does.
// Non-zero when the whole archive was extracted, 0 otherwise.
//
// The extraction runs with the process's working folder set to `destination`, so that the
// archive library judges each entry by its own name; the working folder is restored before
// returning, and extractions are serialised.
//
// `cancel` (optional) is asked between entries and between blocks of data: once it is true
// the extraction stops and returns 0, leaving what it wrote so far inside the destination.
int ZWZipExtract(
    const std::string& archivePath, const std::string& destination,
    const std::atomic<bool>* cancel = nullptr,
    const std::function<uint64_t(const std::string& folder)>& freeSpace = platform::FreeSpaceBytes,
    const std::function<uint64_t(const std::string& folder)>& blockSize =
        platform::FileSystemBlockBytes,
    const std::function<uint64_t(const std::string& folder)>& freeInodes = platform::FreeInodes);

}  // namespace lumo::updater
