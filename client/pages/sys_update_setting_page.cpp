#include "client/pages/sys_update_setting_page.h"

#include <QPushButton>
#include <filesystem>

#include "client/pages/page_templates.h"
#include "platform/process.h"
#include "ui/message_box.h"

namespace lumo {

CSysUpdateSettingPage::CSysUpdateSettingPage(PageHost& host, QWidget* parent)
    : CPageDialog(SysUpdatePageTemplate(), host, parent) {
    Item(ids::kOtaUpdate)->setEnabled(host.IsDeviceConnected());
    connect(Item<QPushButton>(ids::kFlashUpdate), &QPushButton::clicked, this,
            &CSysUpdateSettingPage::OnFlashUpdate);
    connect(Item<QPushButton>(ids::kOtaUpdate), &QPushButton::clicked, this,
            &CSysUpdateSettingPage::OnOtaUpdate);
}

void CSysUpdateSettingPage::OnConnectionChanged(bool connected) {
    Item(ids::kOtaUpdate)->setEnabled(connected);
}

void CSysUpdateSettingPage::OnFlashUpdate() {
    if (ui::ShowMessage(this, QStringLiteral("系统刷新会清除所有数据,您确认刷新系统?"),
                        QStringLiteral("注意"), ui::MessageButtons::OkCancel) !=
        ui::MessageAnswer::Ok) {
        return;
    }
    LaunchUpdater(host_.AppDirectory() + kFlashUpdaterName, "", QString());
}

void CSysUpdateSettingPage::OnOtaUpdate() {
    const QString version = host_.GetSystemVersion();
    LaunchUpdater(host_.AppDirectory() + kOtaUpdaterName, OtaUpdaterCommandLine(version.toStdString()), version);
}

bool CSysUpdateSettingPage::LaunchUpdater(const std::string& path, const std::string& commandLine,
                                          const QString& versionBefore) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) host_.OnUpdaterStarting(versionBefore);
    int exitCode = -1;
    const UpdaterRun run = RunUpdater(path, commandLine, &exitCode);
    if (run != UpdaterRun::Missing) host_.OnUpdaterFinished(run == UpdaterRun::Ended && exitCode == 0);
    switch (run) {
        case UpdaterRun::Missing:
            ui::ShowMessage(this, QStringLiteral("找不到升级程序，升级失败！"), ui::DefaultCaption());
            return false;
        case UpdaterRun::NotStarted:
            ui::ShowMessage(this, QStringLiteral("Flash process could not be started..."), ui::DefaultCaption());
            return false;
        case UpdaterRun::Ended: return true;
    }
    return false;
}

}  // namespace lumo
