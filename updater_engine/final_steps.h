#pragma once

#include <string>

#include "platform/process.h"
#include "updater_engine/update_config.h"

namespace lumo::updater {

// The flashing tool's command line, as its makers wrote it: it starts with a blank, so the
// tool sees an empty program name and then the options.
inline constexpr const char* kFlashCommandLine =
    " --bct UDI_Hynix_2GB_H5TC4G63AFR_CFR_RDA_528MHZ792MHz_20160506.CFG --setbct --odmdata "
    "0x7309c008"
    " --configfile tn8_flash.cfg --dtbfile tegra124-tn8-p1761-1470-a00.dtb --create --bl "
    "bootloader.bin"
    " --wait -s 0x1f --nct nct_tn8-p1761-12x8.txt --go";
inline constexpr const char* kFlashToolName = "nvFlash";
// What an OTA package brings to hand the update to the headset.
inline constexpr const char* kOtaScriptName = "ota_update.sh";

// Where the flashing tool lies once the image archive `archiveName` is unpacked into the
// download folder: "<download folder>/<archive name without its extension>/img/file".
std::string FlashToolFolder(const std::string& appDirectory, const std::string& archiveName);

// Ends the flashing tool an earlier flash left running from our own download folder, before a
// new flash begins. Only that one is ours to end: a same-named program elsewhere is somebody
// else's.
void EndLeftoverFlashTool(const std::string& appDirectory);

// How the tool in `toolFolder` is started: with its command line, in its own folder. An archive
// made where files carry no permission bits brings the tool without them: it is given its
// owner's execute bit first.
platform::SpawnRequest FlashToolStart(const std::string& toolFolder);

// The package of the OTA section `section` as downloaded into the OTA folder; "" when its name
// is not a plain file name or nothing is there. Language files announced after it are never
// taken for it.
std::string OtaPackagePath(const std::string& appDirectory, const UpdateManifest& manifest,
                           const std::string& section);

// Removes the script an earlier package left in the OTA folder, which keeps what earlier
// updates unpacked: only the package about to be unpacked may bring the one that runs.
void RemoveOldOtaScript(const std::string& appDirectory);

// The script the unpacked package brought, when it is a plain file at the OTA folder's top;
// "" otherwise.
std::string OtaScriptPath(const std::string& appDirectory);

// How the script is started: by its interpreter, in the caller's folder, as the desktop opens a
// script.
platform::SpawnRequest OtaScriptStart(const std::string& scriptPath);

}  // namespace lumo::updater
