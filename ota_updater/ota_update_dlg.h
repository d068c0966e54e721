#pragma once

#include <string>

#include "updater_ui/update_dialog.h"
#include "updater_ui/updater_startup.h"

namespace lumo {

inline constexpr const char* kOtaInstallingText = "开始OTA升级,请不要拔掉电源适配器......";
inline constexpr const char* kOtaUnpackFailedText = "解压失败";
inline constexpr const char* kOtaScriptMissingText = "找不到升级批处理文件，升级失败";

// The OTA updater's window: downloads and verifies the package, then unpacks it and starts
// the script it brings, without waiting for it.
class CLumo_UpdateClient_OTADlg : public updater_ui::UpdateDialog {
    Q_OBJECT

  public:
    CLumo_UpdateClient_OTADlg(const updater_ui::UpdaterOptions& options,
                              const std::string& packageSection, QWidget* parent = nullptr);

    void RunInstallStep();

  protected:
    void RunFinalStep() override { RunInstallStep(); }

  private:
    // The install step after the unpacking, with its result.
    void StartPackageScript(int extracted);

    std::string packageSection_;
};

}  // namespace lumo
