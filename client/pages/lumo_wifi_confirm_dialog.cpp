/*
 * Builds a modal password prompt of fixed size and runs it once per DoModal call. OnOK copies the
 * edit into password_, which the caller reads with GetPassword after DoModal has returned kOk.
 */
#include "client/pages/lumo_wifi_confirm_dialog.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>

#include "client/pages/page_templates.h"
#include "ui/app_icon.h"
#include "ui/dialog_template.h"

namespace lumo {

CLumoWifiConfirmDialog::CLumoWifiConfirmDialog(QWidget* parent) : QDialog(parent) {
    ui::BuildDialog(this, PasswordDialogTemplate());
    setFixedSize(size());
    setWindowTitle(QCoreApplication::translate("PasswordDialog", "密码输入框"));
    setWindowIcon(ui::ApplicationIcon());
    // With CustomizeWindowHint the title bar gets just the parts listed here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setModal(true);
    edit_ = ui::Control<QLineEdit>(this, ids::kPasswordEdit);
    edit_->setEchoMode(QLineEdit::Password);
    auto* ok = ui::Control<QPushButton>(this, ids::kOk);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CLumoWifiConfirmDialog::OnOK);
    connect(ui::Control<QPushButton>(this, ids::kCancel), &QPushButton::clicked, this,
            &QDialog::reject);
}

int CLumoWifiConfirmDialog::DoModal() {
    // Clears the edit but not password_, so a cancelled showing leaves the previously confirmed
    // password readable.
    edit_->clear();
    edit_->setFocus();
    return exec() == QDialog::Accepted ? ids::kOk : ids::kCancel;
}

void CLumoWifiConfirmDialog::OnOK() {
    // Copied before accept(), which ends exec(), so the password is in place when DoModal returns.
    password_ = edit_->text();
    accept();
}

}  // namespace lumo
