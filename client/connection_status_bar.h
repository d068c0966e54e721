#pragma once

#include <QWidget>

#include "device_link/doctor_texts.h"

class QLabel;
class QPushButton;

namespace lumo {

// The status line's texts in the language installed (Qt's translation, context "StatusLine").
StatusTranslator StatusLineTranslator();

// The line below the tabs that says what stands between the user and the headset and what to
// do about it, with a button to check again and, when this user may not open the headset
// and the udev rule is missing, one that installs the rule.
class ConnectionStatusBar : public QWidget {
    Q_OBJECT
  public:
    explicit ConnectionStatusBar(QWidget* parent);

    // Shows `text`; while `busy` (a preparation or check runs) "check again" waits and the
    // rule button stays as it is; otherwise `offerRuleInstall` shows it (no permission, pkexec
    // there).
    void Show(const QString& text, bool busy, bool offerRuleInstall);
    // What the Wi-Fi button offers: nothing (hidden), the switch to Wi-Fi, or back to USB. A
    // click makes it wait until this is called again.
    enum class WirelessOffer { None, TurnOn, TurnOff };
    void OfferWireless(WirelessOffer offer, bool busy);
    // The rule's button waits while an installation runs.
    void SetRuleInstallRunning(bool running);

    QLabel* StatusLine() const { return status_; }
    QPushButton* CheckAgainButton() const { return checkAgain_; }
    QPushButton* InstallRuleButton() const { return installRule_; }
    QPushButton* WirelessButton() const { return wireless_; }

  signals:
    void CheckAgainClicked();
    void InstallRuleClicked();
    // `on`: to Wi-Fi; otherwise back to USB.
    void WirelessClicked(bool on);

  private:
    QLabel* status_;
    QPushButton* checkAgain_;
    QPushButton* installRule_;
    QPushButton* wireless_;
    WirelessOffer offer_ = WirelessOffer::None;
};

}  // namespace lumo
