#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/stop_flag.h"
#include "tests/support/temp_dir.h"

namespace lumo::test {

// One file an update announces.
struct SiteFile {
    SiteFile(std::string section_, std::string name_, std::string content_,
             std::string destPath_ = "", std::string subcatalog_ = "", std::string hash_ = "")
        : section(std::move(section_)),
          name(std::move(name_)),
          content(std::move(content_)),
          destPath(std::move(destPath_)),
          subcatalog(std::move(subcatalog_)),
          hash(std::move(hash_)) {}
    std::string section;  // "CommonFile1", "ENFile1", the OTA package section...
    std::string name;
    std::string content;
    std::string destPath;
    std::string subcatalog;
    std::string hash;  // empty: the content's real MD5 (the SHA256 is always the content's)
};

// An updater's world for a test: a program folder and a loopback update server that serves
// what the test gives it, logging every request path.
class UpdateSite {
  public:
    UpdateSite();

    const std::filesystem::path& App() const { return app_.Path(); }
    std::string AppDirectory() const { return app_.Dir(); }
    HttpTestServer& Http() { return server_; }
    std::string Url(const std::string& path) const { return server_.Url(path); }

    void Serve(const std::string& path, const std::string& content);
    // Serves `manifest` at `path` and its signature by the private key in `keyPath` at
    // `path` + ".sig".
    void ServeSigned(const std::string& path, const std::string& manifest,
                     const std::string& keyPath);
    void Unserve(const std::string& path);
    // Answers requests for `path` with `handler` instead of a served file.
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void Handle(const std::string& path, Handler handler);
    // Answers `path` with one byte a second, for ever, until the returned flag is set (a
    // server that drips its answer).
    std::shared_ptr<StopFlag> ServeDripping(const std::string& path);
    // Every request served so far ("GET /files/a.bin").
    std::vector<std::string> Requests() const;

    // "UpdateServerConfig.ini" with these addresses.
    void WriteServerConfig(const std::string& flashUrl, const std::string& otaUrl = "");
    // The manifest section of `file`, whose content is then served under /files/<name>.
    std::string Section(const SiteFile& file);
    // A flash manifest: the common files, then an English language section.
    std::string FlashManifest(const std::vector<SiteFile>& common,
                              const std::vector<SiteFile>& english = {});
    // An OTA manifest offering `version`, with the package and English language files.
    std::string OtaManifest(const std::string& version, const SiteFile& package,
                            const std::vector<SiteFile>& english = {});

  private:
    TempDir app_;
    HttpTestServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> served_;
    std::map<std::string, Handler> handlers_;
    std::vector<std::string> requests_;
};

// The upper-case MD5 text of `bytes`, from OpenSSL rather than the engine's own digest, so that
// the end-to-end tests do not take the code under test for its own reference.
std::string Md5Of(const std::string& bytes);
// The upper-case SHA-256 text of `bytes`, from OpenSSL.
std::string Sha256Of(const std::string& bytes);

// A zip archive as the flash step expects it: "<stem>/img/file/nvFlash" is the fake tool,
// beside a few image files. `toolMode`: the tool's permission bits in the archive.
std::string FlashImageArchive(const std::string& stem, unsigned toolMode = 0755);

}  // namespace lumo::test
