/*
 * Copies files and replaces a destination in one step. CopyReplacing makes a temporary beside the
 * destination, has CopyInto fill it, and renames it over the old file. CopyInto lets the kernel
 * copy first and turns to its own read and write loop only when the kernel refuses at the start. A
 * temporary left behind keeps its marked name, by which RemoveUnfinishedCopies finds it.
 */
#include "updater_engine/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace lumo::updater {

namespace {

// A temporary's name: the destination's, this mark, and six characters of mkostemp's.
constexpr const char* kTemporaryMark = ".lumo-part-";

// The kernel copies (or, where the file system can, shares the blocks until either copy is
// written); false when it cannot for these two files, before anything was written.
enum class KernelCopy { Done, Failed, Unsupported };

// The kernel copies this much at a time, so a cancel is seen within a moment even on a slow
// disk.
constexpr size_t kCopySlice = size_t{16} << 20;

bool Cancelled(const std::function<bool()>& cancelled) {
    return cancelled && cancelled();
}

KernelCopy CopyInKernel(int in, int to, const std::function<bool()>& cancelled) {
    // A clone covers the whole file in one call; if it fails for whatever reason, the slices below
    // are tried.
    if (::ioctl(to, FICLONE, in) == 0) return KernelCopy::Done;
    for (bool first = true;; first = false) {
        if (Cancelled(cancelled)) return KernelCopy::Failed;
        // With null offsets the call uses and advances both files' own positions, so a short copy
        // simply goes on in the next round.
        const ssize_t copied = ::copy_file_range(in, nullptr, to, nullptr, kCopySlice, 0);
        if (copied == 0) return KernelCopy::Done;
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                 errno == EOPNOTSUPP || errno == EBADF || errno == EPERM;
        // Only the first round can be sure that nothing was written, and the fallback loop needs
        // that: it starts at the files' current positions. A full disk is no lack of support and
        // fails in any round.
        return first && unsupported ? KernelCopy::Unsupported : KernelCopy::Failed;
    }
}

}  // namespace

bool CopyInto(const std::string& from, int to, const std::function<bool()>& cancelled) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    const KernelCopy kernel = CopyInKernel(in, to, cancelled);
    if (kernel != KernelCopy::Unsupported) {
        ::close(in);
        return kernel == KernelCopy::Done;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (size_t sinceAsked = 0;; sinceAsked += sizeof buffer) {
        // Reached after 256 rounds of 64 KiB, which make 16 MiB; CopyInKernel has already asked
        // once before the first round.
        if (sinceAsked >= kCopySlice) {
            sinceAsked = 0;
            if (Cancelled(cancelled)) {
                ok = false;
                break;
            }
        }
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // A write may take less than it was given: of 65536 bytes it takes 40000, say, and the
        // next round offers the other 25536.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok) break;
    }
    ::close(in);
    return ok;
}

bool CopyReplacing(const std::string& from, const std::string& to, mode_t mode, bool durable,
                   const std::function<bool()>& cancelled) {
    // mkostemp writes the name it chose over the six X's, so `temp` is the real path afterwards.
    // Being in the destination's folder keeps the rename within one file system.
    std::string temp = to + kTemporaryMark + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp makes the file with mode 0600, hence the fchmod, which the umask does not narrow.
    // It comes before fsync so that the mode is flushed too.
    const bool written =
        CopyInto(from, fd, cancelled) && ::fchmod(fd, mode) == 0 && (!durable || ::fsync(fd) == 0);
    // Closed whether or not the copy succeeded, and its result counts: some file systems report a
    // late write error only here.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), to.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void RemoveUnfinishedCopies(const std::string& folder, int64_t olderThanNs) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With now at 1000 s and an age of 60 s the cutoff is 940 s: a temporary last written at 930 s
    // goes, one from 950 s stays.
    const int64_t cutoffNs =
        static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - olderThanNs;
    std::error_code ec;
    for (const std::filesystem::directory_entry& item :
         std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        // The last mark counts, since the destination's own name may contain one. Exactly six
        // characters must follow: in "app.bin.lumo-part-a1B2c3" the mark is at 7, and 7 + 11 + 6
        // is the full length of 24.
        const size_t mark = name.rfind(kTemporaryMark);
        if (mark == std::string::npos || mark + std::strlen(kTemporaryMark) + 6 != name.size())
            continue;
        struct stat info {};
        // lstat looks at the entry itself, so a link with such a name is left alone.
        if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec <=
            cutoffNs) {
            ::unlink(item.path().c_str());
        }
    }
}

mode_t CurrentUmask() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 022;
    char line[256];
    mode_t mask = 022;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned value = 0;
        // The value is octal: "0022" reads as 022, not as twenty-two. Without this line, or
        // without the file, 022 is assumed.
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

}  // namespace lumo::updater
