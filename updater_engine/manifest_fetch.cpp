#include "updater_engine/manifest_fetch.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "updater_engine/http_downloader.h"
#include "updater_engine/manifest_trust.h"

namespace lumo::updater {

ManifestFetch FetchManifest(const UpdateEnvironment& environment, const char* manifestName,
                            const std::function<std::string(const UpdateServerConfig&)>& addressOf,
                            const std::function<void()>& beforeFetch, const FetchWatch& watch) {
    const UpdateServerConfig config = environment.ServerConfig();
    if (!config.Exists()) return ManifestFetch::NoServerConfig;
    const std::string manifestPath = environment.appDirectory + manifestName;
    std::error_code error;
    // Only a file goes, as a file deletion would; anything else there stays.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(manifestPath, error)) ||
        std::filesystem::is_symlink(std::filesystem::symlink_status(manifestPath, error))) {
        std::filesystem::remove(manifestPath, error);
    }
    // A key line the updaters do not read is named at every start, so its writer finds it.
    const PublisherKeys publisher = ReadPublisherKeys(environment.TrustedConfigPath());
    for (const std::string& note : publisher.notes) {
        std::fprintf(stderr, "%s: %s\n", UpdateServerConfig::kFileName, note.c_str());
    }
    if (publisher.FailsClosed()) {
        std::fprintf(stderr, "%s: [Trust] names no key that is read: every manifest is refused\n",
                     UpdateServerConfig::kFileName);
    }
    if (beforeFetch) beforeFetch();
    const std::string address = addressOf(config);
    if (address.empty()) return ManifestFetch::NoAddress;
    // A key was meant but none can be read: nothing unsigned may pass, and nothing signed can
    // be checked, so the manifest is not even fetched.
    if (publisher.FailsClosed()) return ManifestFetch::Untrusted;
    // The fetch runs beside this thread, which goes on watching for a stop: a server that drips
    // its answer neither keeps the program from ending nor holds it for ever.
    TrustOptions trust;
    trust.keys = publisher.keys;
    trust.appDirectory = environment.appDirectory;
    int result = -1;
    ManifestTrust verdict = ManifestTrust::Trusted;
    std::atomic<bool> done{false};
    std::thread fetcher([&] {
        result = DownloadToFile(address, manifestPath, nullptr, environment.download);
        // The signature is fetched on the same thread, under the same deadline.
        if (result == 0 && !trust.keys.empty() && downloadStopRequested.load() == 0) {
            verdict = CheckFetchedManifest(address, manifestPath, manifestName, trust,
                                           environment.download);
        }
        done = true;
    });
    const auto giveUpAt = std::chrono::steady_clock::now() + watch.deadline;
    bool stopped = false;
    while (!done.load()) {
        if (!stopped && ((watch.stopRequested && watch.stopRequested()) ||
                         std::chrono::steady_clock::now() >= giveUpAt)) {
            downloadStopRequested = 1;
            stopped = true;
        }
        if (watch.meanwhile) watch.meanwhile();
        if (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fetcher.join();
    if (stopped) {
        // A stopped download keeps what it had: that is no manifest.
        std::filesystem::remove(manifestPath, error);
        downloadStopRequested = 0;
        return ManifestFetch::Failed;
    }
    if (result != 0) {
        // What arrived of a failed fetch (cut short, or up to the bound) is no manifest.
        std::filesystem::remove(manifestPath, error);
        return ManifestFetch::Failed;
    }
    if (!trust.keys.empty() && verdict != ManifestTrust::Trusted) {
        // Nothing may act on a manifest that failed its check, not even the window.
        std::filesystem::remove(manifestPath, error);
        return ManifestFetch::Untrusted;
    }
    return ManifestFetch::Fetched;
}

}  // namespace lumo::updater
