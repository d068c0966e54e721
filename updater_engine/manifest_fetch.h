#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "updater_engine/update_config.h"
#include "updater_engine/update_thread.h"

namespace lumo::updater {

enum class ManifestFetch {
    NoServerConfig,  // "UpdateServerConfig.ini" is missing; nothing was touched
    NoAddress,       // the address is empty; the old manifest is gone, nothing fetched
    Fetched,
    Failed,     // the download failed; the old manifest is gone, and so is what arrived
    Untrusted,  // a publisher key is named and the manifest failed its check; it is gone.
                // Also when [Trust] holds values but no key that is read: then nothing is fetched.
};

// How long the start-up fetch of a manifest may take in all.
inline constexpr std::chrono::milliseconds kManifestDeadline{60000};

// What the caller's thread does while the fetch runs beside it.
struct FetchWatch {
    // Asked every few milliseconds; true ends the fetch as failed (a termination signal).
    std::function<bool()> stopRequested;
    // Runs between those questions (a window's event loop).
    std::function<void()> meanwhile;
    std::chrono::milliseconds deadline = kManifestDeadline;
};

// The check both updaters start with: with a server configuration present, the old manifest
// `manifestName` is deleted, `beforeFetch` runs, and the address that `addressOf` reads from
// the configuration is fetched into the manifest's place. When the configuration names
// publisher keys, the manifest stays only if its signature holds. The fetch runs on a thread of
// its own while this one watches `watch`: it fails once the deadline has passed or a stop was
// asked for. A fetch that fails leaves no manifest.
ManifestFetch FetchManifest(const UpdateEnvironment& environment, const char* manifestName,
                            const std::function<std::string(const UpdateServerConfig&)>& addressOf,
                            const std::function<void()>& beforeFetch, const FetchWatch& watch);

}  // namespace lumo::updater
