/*
 * Runs an adb install without blocking the window. OnInstall gives a worker its own copy of the
 * adb bridge; the worker visits the GUI thread to lock the controls and read the path, runs adb on
 * its own thread, then goes back to show the result. Once the controls are locked, each way out
 * calls EndInstall, so the wait cursor never outlasts the run.
 */
#include "client/pages/apk_instal_page.h"

#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <filesystem>

#include "client/pages/page_templates.h"
#include "client/product.h"
#include "device_link/package_install.h"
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

void CApkInstalPage::BeginInstall() {
    Item(ids::kPackagePath)->setEnabled(false);
    Item(ids::kInstall)->setEnabled(false);
    setCursor(Qt::WaitCursor);
}

void CApkInstalPage::EndInstall(bool enableControls) {
    // The wait cursor ends with every install, also one whose controls stay disabled.
    unsetCursor();
    if (!enableControls) return;
    Item(ids::kPackagePath)->setEnabled(true);
    Item(ids::kInstall)->setEnabled(true);
}

void CApkInstalPage::OnInstall() {
    // The worker keeps its own copy: it may outlive the window.
    StartWorker([adb = host_.Adb()](PageWorkerLink& link) { InstallPackage(link, adb); });
}

bool CApkInstalPage::InstallPackage(PageWorkerLink& link, const AdbBridge& adb) {
    const QString caption = QString::fromUtf8(kResultCaption);
    QString path;
    // Locking the controls and reading the path happen in one visit to the GUI thread, so the path
    // cannot be edited in between. If the page has gone, nothing was locked and there is nothing
    // to undo.
    if (!link.OnPage<CApkInstalPage>([&path](CApkInstalPage& page) {
            page.BeginInstall();
            path = page.Item<ui::BrowseEdit>(ids::kPackagePath)->Text();
        })) {
        return false;
    }
    auto end = [&link](bool enableControls) {
        link.OnPage<CApkInstalPage>(
            [enableControls](CApkInstalPage& page) { page.EndInstall(enableControls); });
    };
    if (path.isEmpty()) {
        // The wait cursor goes before the message, but the button stays disabled until the message
        // call returns, so a second install cannot start meanwhile. The final message below
        // follows the same order.
        end(false);
        link.ShowMessage(QCoreApplication::translate("ApkInstallPage", "请先选择要安装的Apk文件"),
                         caption);
        end(true);
        return true;
    }
    const std::string commandLine = InstallCommand(QFile::encodeName(path).toStdString());
    std::error_code error;
    // The error_code overload reports a file system failure as false instead of throwing; an
    // exception leaving this detached thread would end the process.
    if (!std::filesystem::exists(adb.AdbPath(), error)) {
        // The controls stay disabled after this exit; OnConnectionChanged(true) enables them
        // again.
        end(false);
        link.ShowMessage(QCoreApplication::translate("ApkInstallPage", "打开adb失败"),
                         QString::fromUtf8(kChannelCaption));
        return false;
    }
    const std::optional<std::string> output = adb.RunAndCollect(commandLine);
    // Without output there is nothing for InstallSucceeded to judge, so no result message is
    // shown.
    if (!output) {
        end(false);
        return false;
    }
    const bool installed = InstallSucceeded(*output);
    end(false);
    link.ShowMessage(installed ? QCoreApplication::translate("ApkInstallPage", "安装成功")
                               : QCoreApplication::translate("ApkInstallPage", "安装失败"),
                     caption);
    end(true);
    return true;
}

}  // namespace lumo
