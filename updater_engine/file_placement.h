#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "platform/special_folders.h"
#include "updater_engine/update_config.h"

namespace lumo::updater {

// Where placing happens: the program's folder (ending in '/'), the updater's own file name
// and the special folders behind the placeholders.
struct PlacementContext {
    std::string appDirectory;
    std::string ownExecutableName;
    std::function<std::string(platform::SpecialFolder)> specialFolder = platform::GetSpecialFolder;
    // Makes the backup's hard link, as link(2) does (-1 and errno on failure); tests stand in
    // for file systems that refuse links.
    std::function<int(const char* from, const char* to)> hardLink = ::link;
    // The manifest was signed with a publisher key that "UpdateServerConfig.ini" names. An
    // unsigned one comes from whoever answered its address: it places only inside the program
    // folder and never replaces the files that decide whom the updaters trust.
    bool signedManifest = false;
};

inline constexpr const char* kDownloadFolder = "Update";
inline constexpr const char* kBackupFolder = "Backup";
inline constexpr const char* kOwnExecutableSuffix = ".new";

// Replaces every folder placeholder ("<INSTDIR>", "<PROFILE>"...; upper case only) in
// `path`. "<INSTDIR>" brings a trailing '/', the others none. When a placeholder names a
// folder this system does not have (<WINDIR>, <SYSDIR>, <COMMONFILES>, <SENDTO>,
// <FAVORITES>) or that cannot be determined, the result is "": the path names no place.
std::string ExpandFolderPlaceholders(const std::string& path, const PlacementContext& context);

// The part of `path` after its last '\' or '/', or the whole of it.
std::string FileNameOfPath(const std::string& path);

// Places the downloaded file of one manifest section at "DestPath" + "Subcatalog" + "Name"
// (either separator). A replaced file is kept in the backup folder under its name, unless
// a backup of that name is already there or the folder does not exist; the updater's own executable
// is never replaced but gets a "<name>.new" beside it. The destination is written beside itself and
// renamed over, so it is never left half-written. The placed file keeps the permission bits
// of the file it replaces; a new file is executable (as the umask allows) when it starts
// with an ELF header or "#!". Returns non-zero on success; an empty "DestPath" succeeds
// without placing anything.
int UpdateFile(const ManifestFile& file, const PlacementContext& context);

}  // namespace lumo::updater
