#include "flash_updater/flash_update_dlg.h"

#include "updater_engine/update_config.h"
#include "updater_ui/update_templates.h"

namespace lumo {

namespace {

updater_ui::UpdateDialogSetup FlashSetup(const updater_ui::UpdaterOptions& options) {
    updater_ui::UpdateDialogSetup setup;
    setup.layout = &updater_ui::FlashUpdateTemplate();
    setup.templateCaption = QStringLiteral("Lumo_UpdateClient");
    setup.title = QStringLiteral("系统刷新");
    setup.manifestName = updater::kFlashManifestName;
    setup.kind = updater::CUpdateThread::Kind::Flash;
    setup.environment = updater_ui::EnvironmentFor(options);
    setup.cancelWait = options.cancelWait;
    setup.demoName = QStringLiteral("flash-updater");
    return setup;
}

}  // namespace

CLumo_UpdateClientDlg::CLumo_UpdateClientDlg(const updater_ui::UpdaterOptions& options, QWidget* parent)
    : UpdateDialog(FlashSetup(options), parent) {}

}  // namespace lumo
