#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

namespace lumo {

// Asks for the password of a network that the headset has not saved. The typed characters
// are masked; the password is kept from the last confirmed showing until the next one.
class CLumoWifiConfirmDialog : public QDialog {
    Q_OBJECT
  public:
    explicit CLumoWifiConfirmDialog(QWidget* parent = nullptr);

    // Shows the dialog with an empty edit; 1 (OK) or 2 (Cancel, Esc, the close box).
    int DoModal();
    QString GetPassword() const { return password_; }

    QLineEdit* PasswordEdit() const { return edit_; }

  private:
    void OnOK();

    QLineEdit* edit_;
    QString password_;
};

}  // namespace lumo
