#include "flash_updater/flash_update_dlg.h"

#include <QPlainTextEdit>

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
    setup.unpack = options.unpack;
    return setup;
}

}  // namespace

CLumo_UpdateClientDlg::CLumo_UpdateClientDlg(const updater_ui::UpdaterOptions& options,
                                             QWidget* parent)
    : UpdateDialog(FlashSetup(options), parent), outputTickMs_(options.outputTickMs) {
    // The tool writes tables and progress bars line by line: a line stays one line, and the
    // view follows it sideways (as the edit control scrolls by itself; it has no bar for it).
    auto* output = qobject_cast<QPlainTextEdit*>(Control(updater_ui::kToolOutput));
    output->setLineWrapMode(QPlainTextEdit::NoWrap);
    output->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The output is only read: a history of every piece shown and cut away would hold all the
    // tool ever wrote. Each line is a block; only the newest are kept.
    output->setUndoRedoEnabled(false);
    output->setMaximumBlockCount(kToolOutputKeptLines);
}

}  // namespace lumo
