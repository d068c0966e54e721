#pragma once

#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tests/support/fake_tool.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/update_site.h"
#include "ui/gui_thread.h"
#include "updater_engine/update_texts.h"
#include "updater_engine/zip_extract.h"
#include "updater_ui/updater_startup.h"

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

// Holds the final step's unpacking until the test lets it go (at most 5 s), then unpacks.
class UnpackGate {
  public:
    updater_ui::UnpackFunction Function() const {
        auto state = state_;
        return [state](const std::string& archive, const std::string& destination,
                       const std::atomic<bool>& cancel) {
            state->entered = true;
            {
                std::unique_lock lock(state->mutex);
                state->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state->open; });
            }
            const int result = updater::ZWZipExtract(archive, destination, &cancel);
            state->stopAsked = cancel.load();
            state->returned = true;
            return result;
        };
    }
    void Open() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    // Inside the unpacking, held.
    bool Holding() const { return state_->entered && !state_->returned; }
    bool Returned() const { return state_->returned; }
    // The unpacking had been asked to stop when it returned.
    bool StopAsked() const { return state_->stopAsked; }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
        std::atomic<bool> stopAsked{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Counts how often a widget was painted while it showed `text`.
class PaintsWithText : public QObject {
  public:
    PaintsWithText(QLabel* label, QString text) : label_(label), text_(std::move(text)) {
        label_->installEventFilter(this);
    }
    int Count() const { return count_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == label_ && event->type() == QEvent::Paint && label_->text() == text_)
            ++count_;
        return false;
    }

  private:
    QLabel* label_;
    QString text_;
    int count_ = 0;
};

// Fake tool settings travel in the environment the flashing tool inherits.
class FakeToolEnvironment {
  public:
    explicit FakeToolEnvironment(const std::filesystem::path& folder)
        : log_((folder / "tool.log").string()), gate_((folder / "gate").string()) {
        ::setenv("LUMO_FAKE_LOG", log_.c_str(), 1);
        ::setenv("LUMO_FAKE_GATE", gate_.c_str(), 1);
        for (const char* name : {"LUMO_FAKE_BURSTS", "LUMO_FAKE_BEHAVIOUR", "LUMO_FAKE_FLOOD",
                                 "LUMO_FAKE_FLOOD_TEXT"}) {
            ::unsetenv(name);
        }
    }
    ~FakeToolEnvironment() {
        for (const char* name :
             {"LUMO_FAKE_LOG", "LUMO_FAKE_GATE", "LUMO_FAKE_BURSTS", "LUMO_FAKE_BEHAVIOUR",
              "LUMO_FAKE_FLOOD", "LUMO_FAKE_FLOOD_TEXT"}) {
            ::unsetenv(name);
        }
    }
    void Bursts(const std::string& bursts) { ::setenv("LUMO_FAKE_BURSTS", bursts.c_str(), 1); }
    // After the last burst the tool writes `bytes` more: `unit` over and over (empty: progress
    // lines of 64 bytes), the last one cut to size.
    void Flood(long long bytes, const std::string& unit = {}) {
        ::setenv("LUMO_FAKE_FLOOD", std::to_string(bytes).c_str(), 1);
        ::setenv("LUMO_FAKE_FLOOD_TEXT", unit.c_str(), 1);
    }
    void Linger() { ::setenv("LUMO_FAKE_BEHAVIOUR", "linger", 1); }
    // Lets burst `k` (or "end") come.
    void Open(const std::string& k) const { WriteFile(gate_ + k, ""); }
    const std::string& Log() const { return log_; }

  private:
    std::string log_;
    std::string gate_;
};

}  // namespace lumo::test
