#include "client/pages/apk_instal_page.h"

#include "client/pages/page_templates.h"
#include "ui/browse_edit.h"

namespace lumo {

CApkInstalPage::CApkInstalPage(PageHost& host, QWidget* parent)
    : CPageDialog(ApkInstallPageTemplate(), host, parent) {
    Item<ui::BrowseEdit>(ids::kPackagePath)
        ->EnableFileBrowseButton(QString(),
                                 QStringLiteral("Apk Files(*.apk)|*.apk|All Files (*.*)|*.*||"));
}

void CApkInstalPage::OnConnectionChanged(bool connected) {
    Item(ids::kPackagePath)->setEnabled(connected);
    Item(ids::kInstall)->setEnabled(connected);
}

}  // namespace lumo
