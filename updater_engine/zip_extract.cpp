#include "updater_engine/zip_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "updater_engine/folder_tree.h"

namespace lumo::updater {
namespace {

constexpr size_t kReadBlockSize = 1 << 20;

// What one archive may make: more entries (or files and folders) than this, or an entry more
// folders deep, fails before anything is written. Real images hold a few thousand entries a
// dozen folders deep; the bounds keep what a hostile archive leaves within what the next
// update can delete in reasonable time.
constexpr uint64_t kMaxEntries = 100000;
constexpr size_t kMaxFolderLevels = 64;

// Every file and folder takes at least one block of its disk and an inode, whatever it
// declares. The block is the destination file system's, within these bounds (a network file
// system may report its transfer size); the inode is counted as ext4's usual 256 bytes, for the
// file systems that take their inodes from the free space.
constexpr uint64_t kMinBlockBytes = 4096;
constexpr uint64_t kMaxBlockBytes = 64 * 1024;
constexpr uint64_t kInodeBytes = 256;

// Everything below the destination is judged by the archive library itself: names with
// "..", absolute names and paths through links are refused, set-id bits are not restored.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME;

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// The working folder is the process's: one extraction at a time, and the old one back
// whatever happens.
std::mutex workingFolderMutex;

class WorkingFolderChange {
  public:
    explicit WorkingFolderChange(const std::string& folder)
        : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        entered_ = previous_ >= 0 && ::chdir(folder.c_str()) == 0;
    }
    ~WorkingFolderChange() {
        if (previous_ < 0) return;
        if (entered_ && ::fchdir(previous_) != 0) {
            // Nothing sensible is left to do; the folder we came from has gone.
        }
        ::close(previous_);
    }
    WorkingFolderChange(const WorkingFolderChange&) = delete;
    WorkingFolderChange& operator=(const WorkingFolderChange&) = delete;
    bool Entered() const { return entered_; }

  private:
    int previous_;
    bool entered_ = false;
};

// Only files and folders come out of an archive: a link could lead later writes elsewhere,
// and a device node, a pipe or a socket has no business in an update (run as root, a device
// entry would open the machine's memory to whoever reads the file).
bool IsFileOrFolder(archive_entry* entry) {
    const auto type = archive_entry_filetype(entry);
    return (type == AE_IFREG || type == AE_IFDIR) && archive_entry_hardlink(entry) == nullptr &&
           archive_entry_symlink(entry) == nullptr;
}

bool Cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load();
}

// Copies the entry's data, never more than the `declared` size it gave: an entry that
// inflates past what it declared fails as soon as it does.
bool CopyData(archive* in, archive* out, uint64_t declared, const std::atomic<bool>* cancel) {
    uint64_t written = 0;
    for (;;) {
        if (Cancelled(cancel)) return false;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(in, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return true;
        if (status != ARCHIVE_OK) return false;
        if (size > declared - written) return false;
        written += size;
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return false;
    }
}

// The folders and the name of an entry as plain components, or nothing when the name is
// absolute or climbs with "..": such an entry is the archive library's to refuse, and nothing
// may be cleared on its behalf.
std::optional<std::vector<std::string>> PlainComponents(const char* pathname) {
    if (pathname == nullptr || pathname[0] == '/' || pathname[0] == '\0') return std::nullopt;
    std::vector<std::string> components;
    std::string_view rest(pathname);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        components.emplace_back(part);
    }
    if (components.empty()) return std::nullopt;
    return components;
}

// The components of an entry's name, empty and "." ones left out; ".." is kept, for the
// archive library to refuse.
std::vector<std::string_view> NameComponents(std::string_view name) {
    std::vector<std::string_view> components;
    while (!name.empty()) {
        const size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (!part.empty() && part != ".") components.push_back(part);
    }
    return components;
}

// Whether the system can name the entry once it is written below the destination (whose
// absolute path is `destinationLength` long), and it lies no more than kMaxFolderLevels
// folders deep. A tree no path can name outlasts every tool that works by path.
bool NameFits(archive_entry* entry, size_t destinationLength) {
    const char* pathname = archive_entry_pathname(entry);
    if (pathname == nullptr) return false;
    const std::string_view name(pathname);
    // PATH_MAX counts the terminating NUL.
    if (destinationLength + 1 + name.size() >= PATH_MAX) return false;
    const auto components = NameComponents(name);
    for (const std::string_view component : components) {
        if (component.size() > NAME_MAX) return false;
    }
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    const size_t levels = folder || components.empty() ? components.size() : components.size() - 1;
    return levels <= kMaxFolderLevels;
}

// The entry's path as MakeRoomFor builds it ("./a/b"), or nothing for a name it passes over.
std::optional<std::string> RoomPath(archive_entry* entry) {
    const auto components = PlainComponents(archive_entry_pathname(entry));
    if (!components) return std::nullopt;
    std::string path = ".";
    for (const std::string& component : *components) path += "/" + component;
    return path;
}

// Makes room for an entry among what an earlier archive left in the destination (the working
// folder): folders on its way that their owner may not write are opened, a file where one of
// its folders goes is removed, and a folder where a file or link goes is removed with its
// contents. Only what this archive did not write itself gives way (`written`), and nothing is
// done past a link: the library refuses to write through one. The library replaces files.
void MakeRoomFor(archive_entry* entry, const std::unordered_set<std::string>& written) {
    const auto components = PlainComponents(archive_entry_pathname(entry));
    if (!components) return;
    std::string path = ".";
    for (size_t i = 0;; ++i) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return;
        if (!S_ISDIR(info.st_mode)) {
            if (i > 0 && S_ISREG(info.st_mode) && written.count(path) == 0) ::unlink(path.c_str());
            return;
        }
        if ((info.st_mode & S_IRWXU) != S_IRWXU)
            ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
        path += "/" + (*components)[i];
        if (i + 1 == components->size()) break;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        archive_entry_filetype(entry) != AE_IFDIR && written.count(path) == 0) {
        RemoveFolderTree(path);
    }
}

bool ExtractAll(archive* in, archive* out, size_t destinationLength,
                const std::atomic<bool>* cancel) {
    std::unordered_set<std::string> written;
    for (uint64_t entries = 1;; ++entries) {
        if (Cancelled(cancel)) return false;
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(in, &entry);
        if (status == ARCHIVE_EOF) return true;
        // A warning (a name not in the locale's encoding, say) still gives a usable entry.
        if (status < ARCHIVE_WARN) return false;
        if (!IsFileOrFolder(entry)) return false;
        // Checked before unpacking; once more here, should the archive have changed since.
        if (entries > kMaxEntries || !NameFits(entry, destinationLength)) return false;
        // Modes come from the archive; the file type bits decide what is created, and only
        // the permission bits are kept (masked by the umask in the writer).
        mode_t perm = archive_entry_perm(entry) & 0777;
        // A folder stays open to its owner, whatever the archive says: the next update must be
        // able to empty the download folder.
        if (archive_entry_filetype(entry) == AE_IFDIR) perm |= S_IRWXU;
        archive_entry_set_perm(entry, perm);
        MakeRoomFor(entry, written);
        if (archive_write_header(out, entry) < ARCHIVE_WARN) return false;
        if (const auto path = RoomPath(entry)) written.insert(*path);
        const la_int64_t declared = archive_entry_size(entry);
        if (declared > 0 && !CopyData(in, out, static_cast<uint64_t>(declared), cancel))
            return false;
        if (archive_write_finish_entry(out) < ARCHIVE_WARN) return false;
    }
}

Reader OpenArchive(const std::string& path) {
    Reader in(archive_read_new());
    if (!in) return in;
    archive_read_support_format_zip_seekable(in.get());
    if (archive_read_open_filename(in.get(), path.c_str(), kReadBlockSize) != ARCHIVE_OK)
        in.reset();
    return in;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The blocks a file of `size` bytes takes, in bytes: one at least.
uint64_t Allocation(uint64_t size, uint64_t blockBytes) {
    const uint64_t blocks =
        std::max<uint64_t>(1, size / blockBytes + (size % blockBytes != 0 ? 1 : 0));
    return blocks > UINT64_MAX / blockBytes ? UINT64_MAX : blocks * blockBytes;
}

// What the archive's directory says it will make, read without unpacking anything.
struct Survey {
    uint64_t bytes = 0;  // on disk, each file and folder at least a block and an inode
    uint64_t entries = 0;
    uint64_t objects = 0;  // files and folders, those its names imply included
};

// Reads the archive's directory through: nothing when it cannot be read, or when an entry's
// name does not fit (NameFits) or there are too many entries. Folders that names imply
// without an entry of their own take room too: each is counted where an entry's folders part
// from the previous entry's, once for archives that list a folder's entries together and
// more often (never less) for others.
std::optional<Survey> SurveyArchive(const std::string& path, size_t destinationLength,
                                    uint64_t blockBytes) {
    Reader in = OpenArchive(path);
    if (!in) return std::nullopt;
    const uint64_t perObject = blockBytes + kInodeBytes;
    Survey survey;
    std::vector<std::string> previousFolders;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) return survey;
        if (status < ARCHIVE_WARN) return std::nullopt;
        if (!NameFits(entry, destinationLength)) return std::nullopt;
        const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
        const auto components = NameComponents(archive_entry_pathname(entry));
        const size_t folders =
            folder || components.empty() ? components.size() : components.size() - 1;
        size_t shared = 0;
        while (shared < folders && shared < previousFolders.size() &&
               previousFolders[shared] == components[shared]) {
            ++shared;
        }
        previousFolders.assign(components.begin(),
                               components.begin() + static_cast<ptrdiff_t>(folders));
        survey.objects += folders - shared;
        survey.bytes = SaturatingAdd(survey.bytes, (folders - shared) * perObject);
        if (!folder) {
            const la_int64_t declared = archive_entry_size(entry);
            const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;
            survey.bytes = SaturatingAdd(survey.bytes,
                                         SaturatingAdd(Allocation(size, blockBytes), kInodeBytes));
            ++survey.objects;
        }
        if (++survey.entries > kMaxEntries || survey.objects > kMaxEntries) return std::nullopt;
    }
}

}  // namespace

int ZWZipExtract(const std::string& archivePath, const std::string& destination,
                 const std::atomic<bool>* cancel,
                 const std::function<uint64_t(const std::string&)>& freeSpace,
                 const std::function<uint64_t(const std::string&)>& blockSize,
                 const std::function<uint64_t(const std::string&)>& freeInodes) {
    if (archivePath.empty() || destination.empty()) return 0;
    std::error_code error;
    std::filesystem::create_directories(destination, error);
    if (!std::filesystem::is_directory(destination, error)) return 0;
    // The archive is opened before the working folder changes, so a relative path means
    // what the caller meant.
    const std::string absoluteArchive = std::filesystem::absolute(archivePath, error).string();
    if (error) return 0;

    std::string absoluteDestination = std::filesystem::absolute(destination, error).string();
    if (error) return 0;
    while (absoluteDestination.size() > 1 && absoluteDestination.back() == '/')
        absoluteDestination.pop_back();

    // Refused before anything is written when an entry is too deep or too long to be named or
    // there are too many, and when the disk cannot hold what the archive says it holds, rather
    // than filling the disk halfway through.
    const uint64_t reportedBlock = blockSize ? blockSize(destination) : 0;
    const uint64_t blockBytes = std::clamp(reportedBlock, kMinBlockBytes, kMaxBlockBytes);
    const std::optional<Survey> survey =
        SurveyArchive(absoluteArchive, absoluteDestination.size(), blockBytes);
    if (!survey || (freeSpace && freeSpace(destination) < survey->bytes)) return 0;
    if (freeInodes && freeInodes(destination) < survey->objects) return 0;

    Reader in = OpenArchive(absoluteArchive);
    Writer out(archive_write_disk_new());
    if (!in || !out) return 0;
    archive_write_disk_set_options(out.get(), kExtractFlags);

    std::lock_guard lock(workingFolderMutex);
    WorkingFolderChange change(destination);
    if (!change.Entered()) return 0;
    const bool extracted = ExtractAll(in.get(), out.get(), absoluteDestination.size(), cancel);
    const bool closed = archive_write_close(out.get()) == ARCHIVE_OK;
    return extracted && closed ? 1 : 0;
}

}  // namespace lumo::updater
