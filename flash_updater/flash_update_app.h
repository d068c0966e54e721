#pragma once

#include <memory>

#include "platform/single_instance.h"
#include "updater_engine/update_config.h"
#include "updater_ui/updater_startup.h"

namespace lumo {

using updater::kFlashToolProcessName;
using updater::kFlashUpdaterMutexName;

// Lumo_UpdateClient: runs once per user, fetches a fresh update manifest and opens the
// window that downloads and flashes the image.
class CLumo_UpdateClientApp {
  public:
    explicit CLumo_UpdateClientApp(updater_ui::UpdaterOptions options = {});
    ~CLumo_UpdateClientApp();

    // The whole run; always false (the program ends when it returns). Any arguments are
    // ignored. Whether it installed an update is then told by ExitStatus.
    bool InitInstance(int& argc, char** argv);
    bool IsAnotherInstanceRunning();
    // True when the window is to be opened; the message boxes of a failed check are shown.
    bool CheckForUpdate();

    // The program's exit status for the run: kExitInstalled when the flashing tool ran to its
    // end in the window, else kExitNothingInstalled.
    int ExitStatus() const {
        return installed_ ? updater_ui::kExitInstalled : updater_ui::kExitNothingInstalled;
    }
    // True when the window closed while a worker or the tool's output reader still ran.
    bool LeftThreadsRunning() const { return leftThreadsRunning_; }

  private:
    updater_ui::UpdaterOptions options_;
    updater::UpdateEnvironment environment_;
    std::unique_ptr<platform::SingleInstanceLock> instanceLock_;
    bool leftThreadsRunning_ = false;
    bool installed_ = false;
};

}  // namespace lumo
