#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace lumo::updater {

// Copies the bytes of the file `from` (never through a link) into the open, empty file `to`:
// by the kernel where it can (sharing the blocks on file systems that clone), else read and
// written here. `cancelled` is asked every 16 MiB; true ends the copy as failed.
bool CopyInto(const std::string& from, int to, const std::function<bool()>& cancelled = nullptr);

// Copies `from` to `to` through a temporary file beside `to` that is renamed over it, so
// `to` is either the old file or the complete new one. The new file gets `mode`. The
// temporary gets a name of its own, created exclusively: whatever another user planted
// beside the destination (a link to one of our files, say) is neither followed nor able to
// stop the copy. A rename replaces a link at `to` itself, never what it points to.
// `durable`: the bytes reach the disk before the rename, so a crash leaves the old file or
// the whole new one. A cancelled copy leaves `to` as it was and no temporary.
bool CopyReplacing(const std::string& from, const std::string& to, mode_t mode, bool durable = true,
                   const std::function<bool()>& cancelled = nullptr);

// Removes from `folder` the temporaries of copies that were never finished (their process
// was ended before it could clean up) whose last write is older than `olderThanNs` before
// now; 0 takes every one, for a folder no other process may be copying into.
void RemoveUnfinishedCopies(const std::string& folder, int64_t olderThanNs = 0);

// The process's umask, read without changing it: umask() would change it for every thread,
// and a file another thread made meanwhile would be open to everyone.
mode_t CurrentUmask();
// The permission bits a downloaded file gets, as a newly made file does: 0666 less the umask.
inline mode_t DownloadedFileMode() {
    return 0666 & ~CurrentUmask();
}

}  // namespace lumo::updater
