#pragma once

// What the tests of the update worker share: a manifest written from file specs, a loopback
// server that holds the files, and the worker run to its end with a recording window.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/updater_engine/md5_hex.h"
#include "tests/updater_engine/recording_window.h"
#include "updater_engine/file_digest.h"
#include "updater_engine/update_thread.h"

namespace lumo::updater {

using Codes = std::vector<int>;
using test::Md5Hex;

inline std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One file of a test manifest and what the server holds for it.
struct FileSpec {
    std::string section;
    std::string name;
    std::string content;
    std::string hash = {};  // empty: the content's digest
    std::string destPath = {};
    std::string subcatalog = {};
    std::optional<std::string> sha256 = {};  // written as SHA256= when set
};

// The upper-case SHA-256 text of `bytes`, from libcrypto in one call.
inline std::string Sha256Hex(const std::string& bytes) {
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return BytesToHex(digest, length);
}

class UpdateThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        downloadStopRequested = 0;
        server_.Server().Get(R"(/files/(.+))",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 std::lock_guard lock(mutex_);
                                 const auto found = served_.find(req.matches[1]);
                                 if (found == served_.end()) {
                                     res.status = 404;
                                     return;
                                 }
                                 res.set_content(found->second, "application/octet-stream");
                             });
        ASSERT_TRUE(server_.Start());
        environment_.appDirectory = app_.Dir();
        environment_.languageId = 1033;
        environment_.ownExecutableName = "Lumo_UpdateClient";
        environment_.download.throttle = false;
        environment_.download.tickMs = [] { return uint64_t{1000}; };
        environment_.digest.sleep = [](std::chrono::milliseconds) {};
        environment_.download.sleep = [](std::chrono::milliseconds) {};
    }
    void TearDown() override { downloadStopRequested = 0; }

    // Writes the manifest for `common` files and `language` files (served unless `serve`
    // says otherwise) and returns its path.
    std::string WriteManifest(const std::vector<FileSpec>& common,
                              const std::vector<FileSpec>& language = {},
                              const std::string& extra = "") {
        std::string text = "[COMMON]\nFileCount=" + std::to_string(common.size()) + "\n";
        auto section = [&](const FileSpec& f) {
            text += "[" + f.section + "]\nName=" + f.name +
                    "\nURL=" + server_.Url("/files/" + f.name) +
                    "\nSize=" + std::to_string(f.content.size()) +
                    "\nHash=" + (f.hash.empty() ? Md5Hex(f.content) : f.hash) +
                    (f.sha256 ? "\nSHA256=" + *f.sha256 : std::string()) +
                    "\nDestPath=" + f.destPath + "\nSubcatalog=" + f.subcatalog + "\n";
            std::lock_guard lock(mutex_);
            served_[f.name] = f.content;
        };
        for (const FileSpec& f : common) section(f);
        if (!language.empty()) {
            text +=
                "[LANGUAGE]\n1033=EN\n[EN]\nFileCount=" + std::to_string(language.size()) + "\n";
            for (const FileSpec& f : language) section(f);
        }
        text += extra;
        const std::filesystem::path path = app_.Path() / "UpdateConfig.ini";
        test::WriteFile(path, text);
        return path.string();
    }

    // Writes an OTA manifest that offers `content` as the package `name` of the update
    // "1.4.2-1.4.3", serves the package, and returns the manifest's path.
    std::string WriteOtaManifest(const std::string& name, const std::string& content) {
        const std::filesystem::path path = app_.Path() / "UpdateConfig_OTA.ini";
        test::WriteFile(path, "[UPDATE]\nVersion=1.4.3\n[1.4.2-1.4.3]\nName=" + name +
                                  "\nURL=" + server_.Url("/files/" + name) +
                                  "\nSize=" + std::to_string(content.size()) +
                                  "\nHash=" + Md5Hex(content) + "\n");
        std::lock_guard lock(mutex_);
        served_[name] = content;
        return path.string();
    }

    void Unserve(const std::string& name) {
        std::lock_guard lock(mutex_);
        served_.erase(name);
    }

    int RunWorker(CUpdateThread::Kind kind, const std::string& manifest,
                  test::RecordingWindow& window, const std::string& package = "") {
        CUpdateThread worker(kind, environment_);
        worker.manifestPath = manifest;
        worker.packageSection = package;
        worker.notifyWindow = &window;
        return worker.Run();
    }

    test::TempDir app_;
    test::HttpTestServer server_;
    UpdateEnvironment environment_;
    std::mutex mutex_;
    std::map<std::string, std::string> served_;
};

}  // namespace lumo::updater
