#include "client/pages/apk_instal_page.h"

#include <QFile>
#include <QPushButton>
#include <filesystem>

#include "client/pages/page_templates.h"
#include "platform/process.h"
#include "ui/browse_edit.h"

namespace lumo {

CApkInstalPage::CApkInstalPage(PageHost& host, QWidget* parent)
    : CPageDialog(ApkInstallPageTemplate(), host, parent) {
    Item<ui::BrowseEdit>(ids::kPackagePath)
        ->EnableFileBrowseButton(QString(),
                                 QStringLiteral("Apk Files(*.apk)|*.apk|All Files (*.*)|*.*||"));
    connect(Item<QPushButton>(ids::kInstall), &QPushButton::clicked, this,
            &CApkInstalPage::OnInstall);
}

void CApkInstalPage::OnConnectionChanged(bool connected) {
    Item(ids::kPackagePath)->setEnabled(connected);
    Item(ids::kInstall)->setEnabled(connected);
}

void CApkInstalPage::SetInstallControlsEnabled(bool enabled) {
    Item(ids::kPackagePath)->setEnabled(enabled);
    Item(ids::kInstall)->setEnabled(enabled);
    if (enabled) {
        unsetCursor();
    } else {
        setCursor(Qt::WaitCursor);
    }
}

void CApkInstalPage::OnInstall() {
    // The worker keeps its own copy: it may outlive the window.
    StartWorker([adb = host_.Adb()](PageWorkerLink& link) { InstallPackage(link, adb); });
}

bool CApkInstalPage::InstallPackage(PageWorkerLink& link, const AdbBridge& adb) {
    const QString caption = QStringLiteral("LumoClient");
    QString path;
    if (!link.OnPage<CApkInstalPage>([&path](CApkInstalPage& page) {
            page.SetInstallControlsEnabled(false);
            path = page.Item<ui::BrowseEdit>(ids::kPackagePath)->Text();
        })) {
        return false;
    }
    auto enableAgain = [&link] {
        link.OnPage<CApkInstalPage>(
            [](CApkInstalPage& page) { page.SetInstallControlsEnabled(true); });
    };
    if (path.isEmpty()) {
        link.ShowMessage(QStringLiteral("请先选择要安装的Apk文件"), caption);
        enableAgain();
        return true;
    }
    // Quoted so that the path stays one argument whatever it holds, quotes included.
    const std::string commandLine =
        "adb install " + platform::QuoteCommandLineArgument(QFile::encodeName(path).toStdString());
    std::error_code error;
    if (!std::filesystem::exists(adb.AdbPath(), error)) {
        link.ShowMessage(QStringLiteral("打开adb失败"), QStringLiteral("Pellan"));
        return false;
    }
    const std::optional<std::string> output = adb.RunAndCollect(commandLine);
    if (!output) return false;
    const bool installed = output->find("Success") != std::string::npos;
    link.ShowMessage(installed ? QStringLiteral("安装成功") : QStringLiteral("安装失败"), caption);
    enableAgain();
    return true;
}

}  // namespace lumo
