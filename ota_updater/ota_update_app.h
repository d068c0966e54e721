#pragma once

#include <QString>
#include <memory>
#include <string>

#include "platform/single_instance.h"
#include "updater_engine/update_config.h"
#include "updater_ui/updater_startup.h"

namespace lumo {

using updater::kOtaUpdaterMutexName;
inline constexpr const char* kOtaApplicationName = "OTAUpdateClient";

// Lumo_OTAUpdateClient: started with the headset's version ("CurrentVersion=<v>" as its
// second argument), it asks the update server for a newer one, asks the user, and opens the
// window that downloads the package and starts its script.
class CLumo_UpdateClient_OTAApp {
  public:
    explicit CLumo_UpdateClient_OTAApp(updater_ui::UpdaterOptions options = {});
    ~CLumo_UpdateClient_OTAApp();

    // The whole run; always false. Whether it installed an update is then told by ExitStatus.
    bool InitInstance(int& argc, char** argv);
    bool IsAnotherInstanceRunning();
    // Reads the version from the arguments, checks and asks; true: open the window.
    bool PrepareUpdate(int argc, char** argv);
    // True when the server offers a newer version; the package section is then set.
    bool CheckForUpdate();

    const std::string& CurrentVersion() const { return currentVersion_; }
    const std::string& PackageSection() const { return packageSection_; }
    bool LeftThreadsRunning() const { return leftThreadsRunning_; }
    // The program's exit status for the run: kExitInstalled when the install step started the
    // package's script, else kExitNothingInstalled.
    int ExitStatus() const {
        return installed_ ? updater_ui::kExitInstalled : updater_ui::kExitNothingInstalled;
    }

  private:
    updater_ui::UpdaterOptions options_;
    updater::UpdateEnvironment environment_;
    std::unique_ptr<platform::SingleInstanceLock> instanceLock_;
    QString applicationName_;
    std::string currentVersion_;
    std::string packageSection_;
    bool leftThreadsRunning_ = false;
    bool installed_ = false;
};

}  // namespace lumo
