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
// folder in a file's place is removed, folders the owner may not write are opened. Large archives are streamed, zip64
// included. An entry that would land outside the destination (".." or an absolute name),
// that would be written through a link, or that is anything but a file or a folder (a link,
// a device node, a pipe, a socket) fails the extraction; entries before it stay where they
// were written, inside the destination. The archive is held to the sizes it declares: when
// `freeSpace` of the destination is below their total nothing is unpacked, and an entry that
// brings more data than it declared fails as soon as it does.
// An entry that could not be named afterwards or lies too deep fails the extraction before
// anything is written: its name joined to the absolute destination is PATH_MAX (4096, the
// terminating NUL included) or longer, one of its components is longer than NAME_MAX (255),
// or it lies more than 64 folders deep.
// Non-zero when the whole archive was extracted, 0 otherwise.
//
// The extraction runs with the process's working folder set to `destination`, so that the
// archive library judges each entry by its own name; the working folder is restored before
// returning, and extractions are serialised.
//
// `cancel` (optional) is asked between entries and between blocks of data: once it is true
// the extraction stops and returns 0, leaving what it wrote so far inside the destination.
int ZWZipExtract(const std::string& archivePath, const std::string& destination,
                 const std::atomic<bool>* cancel = nullptr,
                 const std::function<uint64_t(const std::string& folder)>& freeSpace = platform::FreeSpaceBytes);

}  // namespace lumo::updater
