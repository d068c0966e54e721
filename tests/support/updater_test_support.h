#pragma once

#include <gtest/gtest.h>

#include "updater_ui/updater_startup.h"
#include "tests/support/fake_tool.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/update_site.h"
#include "ui/gui_thread.h"
#include "updater_engine/update_texts.h"

namespace lumo::test {

// Options that run an updater fast in `site`'s program folder, in English.
inline updater_ui::UpdaterOptions FastOptions(const UpdateSite& site) {
    updater_ui::UpdaterOptions options;
    options.appDirectory = site.AppDirectory();
    options.languageId = 1033;
    updater::DownloadOptions download;
    download.throttle = false;
    options.download = download;
    updater::DigestOptions digest;
    digest.sleep = [](std::chrono::milliseconds) {};
    options.digest = digest;
    return options;
}

inline QString EnglishText(updater::TextKey key) {
    return QString::fromUtf8(updater::UpdateText(key));
}

// Fake tool settings travel in the environment the flashing tool inherits.
class FakeToolEnvironment {
public:
    explicit FakeToolEnvironment(const std::filesystem::path& folder)
        : log_((folder / "tool.log").string()), gate_((folder / "gate").string()) {
        ::setenv("LUMO_FAKE_LOG", log_.c_str(), 1);
        ::setenv("LUMO_FAKE_GATE", gate_.c_str(), 1);
        ::unsetenv("LUMO_FAKE_BURSTS");
        ::unsetenv("LUMO_FAKE_BEHAVIOUR");
    }
    ~FakeToolEnvironment() {
        for (const char* name : {"LUMO_FAKE_LOG", "LUMO_FAKE_GATE", "LUMO_FAKE_BURSTS", "LUMO_FAKE_BEHAVIOUR"}) {
            ::unsetenv(name);
        }
    }
    void Bursts(const std::string& bursts) { ::setenv("LUMO_FAKE_BURSTS", bursts.c_str(), 1); }
    void Linger() { ::setenv("LUMO_FAKE_BEHAVIOUR", "linger", 1); }
    // Lets burst `k` (or "end") come.
    void Open(const std::string& k) const { WriteFile(gate_ + k, ""); }
    const std::string& Log() const { return log_; }

private:
    std::string log_;
    std::string gate_;
};

}  // namespace lumo::test
