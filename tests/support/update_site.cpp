/*
 * Plays an update site on a local HTTP server: each request is logged, then answered by a custom
 * handler, by stored content or with 404. The manifest builders store the files they list while
 * writing the text, so the links already work when a test serves the manifest. The server's
 * threads and the test share the log, the handlers and the content under one mutex. A separate
 * function builds a zipped flash image around the fake tool.
 */
#include "tests/support/update_site.h"

#include <openssl/evp.h>

#include <cstdio>

#include "tests/support/fake_tool.h"
#include "tests/support/zip_builder.h"
#include "updater_engine/manifest_trust.h"

namespace lumo::test {

namespace {

// Writes two uppercase hex digits for each byte, so the bytes 0A FF become "0AFF" and an MD5 gives
// 32 characters. The pair buffer holds two digits and the closing null.
std::string DigestOf(const std::string& bytes, const EVP_MD* kind) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

std::string Md5Of(const std::string& bytes) {
    return DigestOf(bytes, EVP_md5());
}

std::string Sha256Of(const std::string& bytes) {
    return DigestOf(bytes, EVP_sha256());
}

// Signs exactly the bytes that are served. If signing fails, the error text is served in the
// signature's place, so the failure shows up where the signature is checked and not here.
void UpdateSite::ServeSigned(const std::string& path, const std::string& manifest,
                             const std::string& keyPath) {
    std::string signature, error;
    if (!updater::SignDetached(keyPath, manifest, signature, error))
        signature = "cannot sign: " + error;
    Serve(path, manifest);
    Serve(path + updater::kSignatureSuffix, signature);
}

// One route catches every path and looks it up at request time, so Serve(), Unserve() and Handle()
// take effect while the server is running.
UpdateSite::UpdateSite() {
    server_.Server().Get(R"(/.*)",
                         [this](const httplib::Request& request, httplib::Response& response) {
                             // The handler is copied under the lock and called after it is
                             // released, because it may be slow or may itself call Serve() or
                             // Requests(), which take the same mutex. It wins over content stored
                             // for the same path.
                             Handler handler;
                             {
                                 std::lock_guard lock(mutex_);
                                 requests_.push_back("GET " + request.path);
                                 const auto custom = handlers_.find(request.path);
                                 if (custom != handlers_.end()) handler = custom->second;
                             }
                             if (handler) {
                                 handler(request, response);
                                 return;
                             }
                             std::lock_guard lock(mutex_);
                             const auto found = served_.find(request.path);
                             if (found == served_.end()) {
                                 response.status = 404;
                                 return;
                             }
                             response.set_content(found->second, "application/octet-stream");
                         });
    server_.Start();
}

void UpdateSite::Serve(const std::string& path, const std::string& content) {
    std::lock_guard lock(mutex_);
    served_[path] = content;
}

void UpdateSite::Unserve(const std::string& path) {
    std::lock_guard lock(mutex_);
    served_.erase(path);
}

void UpdateSite::Handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

// Announces 1000 bytes but sends the first at once and then one a second, so a full download would
// take over 16 minutes. Setting the returned flag ends the wait, and returning false breaks off
// the transfer. The flag is shared with the handler, so it stays alive even if the test drops it.
std::shared_ptr<StopFlag> UpdateSite::ServeDripping(const std::string& path) {
    auto stop = std::make_shared<StopFlag>();
    Handle(path, [stop](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "text/plain",
                                 [stop](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0 && stop->WaitFor(std::chrono::seconds(1)))
                                         return false;
                                     sink.write("[", 1);
                                     return true;
                                 });
    });
    return stop;
}

std::vector<std::string> UpdateSite::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void UpdateSite::WriteServerConfig(const std::string& flashUrl, const std::string& otaUrl) {
    WriteFile(app_.Path() / "UpdateServerConfig.ini",
              "[URL]\nURL=" + flashUrl + "\n[URLOTA]\nURL=" + otaUrl + "\n");
}

// Also puts the file on the site. An empty hash means the content's real MD5; any other value is
// written as given, which lets a test list a file with a wrong hash while its size and SHA256
// still match.
std::string UpdateSite::Section(const SiteFile& file) {
    Serve("/files/" + file.name, file.content);
    return "[" + file.section + "]\nName=" + file.name + "\nURL=" + Url("/files/" + file.name) +
           "\nSize=" + std::to_string(file.content.size()) +
           "\nHash=" + (file.hash.empty() ? Md5Of(file.content) : file.hash) +
           "\nSHA256=" + Sha256Of(file.content) + "\nDestPath=" + file.destPath +
           "\nSubcatalog=" + file.subcatalog + "\n";
}

// Each FileCount equals the number of sections that follow it: two common files and one English
// file give 2 and 1, and an empty list gives 0.
std::string UpdateSite::FlashManifest(const std::vector<SiteFile>& common,
                                      const std::vector<SiteFile>& english) {
    std::string text = "[COMMON]\nFileCount=" + std::to_string(common.size()) + "\n";
    for (const SiteFile& file : common) text += Section(file);
    text += "[LANGUAGE]\nDefault=EN\n[EN]\nFileCount=" + std::to_string(english.size()) + "\n";
    for (const SiteFile& file : english) text += Section(file);
    return text;
}

std::string UpdateSite::OtaManifest(const std::string& version, const SiteFile& package,
                                    const std::vector<SiteFile>& english) {
    // The single package follows the version directly, without a FileCount.
    std::string text = "[UPDATE]\nVersion=" + version + "\n" + Section(package);
    text += "[LANGUAGE]\nDefault=EN\n[EN]\nFileCount=" + std::to_string(english.size()) + "\n";
    for (const SiteFile& file : english) text += Section(file);
    return text;
}

// Builds the archive in a temporary file named after the process id, so that test processes
// running side by side do not overwrite each other's. The packed nvFlash is the fake tool, so
// running it after unpacking records a run; toolMode sets its permissions, for example 0644 for a
// tool without the execute bit. Returns an empty string if the archive could not be written.
std::string FlashImageArchive(const std::string& stem, unsigned toolMode) {
    const std::string archive = (std::filesystem::temp_directory_path() /
                                 ("lumo-image-" + std::to_string(::getpid()) + ".zip"))
                                    .string();
    const bool written =
        WriteZip(archive, {{stem + "/img/file/nvFlash", ReadFile(FakeToolPath()), toolMode},
                           {stem + "/img/file/bootloader.bin", std::string(4096, '\x5A'), 0644},
                           {stem + "/img/file/tn8_flash.cfg", "[partition]\n", 0644}});
    std::string bytes = written ? ReadFile(archive) : std::string();
    // Removing a path that does not exist is no error, so this also holds when no archive was
    // created.
    std::filesystem::remove(archive);
    return bytes;
}

}  // namespace lumo::test
