/*
 * Runs one of two updater programs from the client's folder and holds the page until it ends. Both
 * buttons lead into LaunchUpdater: the flash path first asks for confirmation and passes no
 * version, while the OTA path gets the version from the host and passes it on. The host hears of
 * the start before the process exists and of the end after the wait. Events still run during that
 * wait, so the page may be gone when control returns.
 */
#include "client/pages/sys_update_setting_page.h"

#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>
#include <filesystem>
#include <memory>
#include <optional>

#include "client/pages/page_templates.h"
#include "platform/process.h"
#include "ui/input_block.h"
#include "ui/message_box.h"
#include "ui/process_wait.h"

namespace lumo {

CSysUpdateSettingPage::CSysUpdateSettingPage(PageHost& host, QWidget* parent)
    : CPageDialog(SysUpdatePageTemplate(), host, parent) {
    // OnConnectionChanged covers later changes, so the state at creation has to be asked for here.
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
    if (ui::ShowMessage(
            this,
            QCoreApplication::translate("SysUpdatePage", "系统刷新会清除所有数据,您确认刷新系统?"),
            QCoreApplication::translate("SysUpdatePage", "注意"),
            ui::MessageButtons::OkCancel) != ui::MessageAnswer::Ok) {
        return;
    }
    LaunchUpdater(host_.AppDirectory() + kFlashUpdaterName, "", QString());
}

void CSysUpdateSettingPage::OnOtaUpdate() {
    const QString version = host_.GetSystemVersion();
    // For version "1.2.0" the command line becomes " CurrentVersion=1.2.0", while the host gets
    // the bare version.
    LaunchUpdater(host_.AppDirectory() + kOtaUpdaterName,
                  OtaUpdaterCommandLine(version.toStdString()), version);
}

bool CSysUpdateSettingPage::LaunchUpdater(const std::string& path, const std::string& commandLine,
                                          const QString& versionBefore) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) host_.OnUpdaterStarting(versionBefore);
    UpdaterRun failure = UpdaterRun::NotStarted;
    std::unique_ptr<platform::ChildProcess> updater = StartUpdater(path, commandLine, failure);
    if (updater == nullptr) {
        // A missing file returns without OnUpdaterFinished, because the start is announced only
        // when the file exists. A start that fails after the announcement is closed with false.
        if (failure == UpdaterRun::Missing) {
            ui::ShowMessage(
                this, QCoreApplication::translate("SysUpdatePage", "找不到升级程序，升级失败！"),
                ui::DefaultCaption());
            return false;
        }
        host_.OnUpdaterFinished(false);
        ui::ShowMessage(this, QStringLiteral("Flash process could not be started..."),
                        ui::DefaultCaption());
        return false;
    }
    // Turns null if the page is deleted during the wait; host_ belongs to the page, so it must not
    // be used after that.
    const QPointer<CSysUpdateSettingPage> self(this);
    std::optional<int> exitCode;
    {
        // The user works in the updater's window until it ends; the client's stays as it was
        // (nothing clicked, typed or closed meanwhile) but paints and follows the headset.
        const ui::InputBlocker blocker(window());
        exitCode = ui::WaitForProcessEnd(*updater, this);
    }
    // The page (with the window) went, or the application quits: nobody is left to tell.
    if (!exitCode || self.isNull()) return false;
    host_.OnUpdaterFinished(*exitCode == 0);
    return true;
}

}  // namespace lumo
