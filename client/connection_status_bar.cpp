#include "client/connection_status_bar.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "device_link/doctor_texts.h"

namespace lumo {

StatusTranslator StatusLineTranslator() {
    return [](const char* source) {
        return QCoreApplication::translate("StatusLine", source).toStdString();
    };
}

ConnectionStatusBar::ConnectionStatusBar(QWidget* parent)
    : QWidget(parent),
      status_(new QLabel(this)),
      checkAgain_(
          new QPushButton(QString::fromStdString(CheckAgainCaption(StatusLineTranslator())), this)),
      installRule_(new QPushButton(
          QString::fromStdString(InstallRuleCaption(StatusLineTranslator())), this)),
      wireless_(new QPushButton(QString::fromStdString(WirelessOnCaption(StatusLineTranslator())),
                                this)) {
    setObjectName(QStringLiteral("connectionStatus"));
    status_->setObjectName(QStringLiteral("connectionStatusLine"));
    status_->setWordWrap(true);
    status_->setTextFormat(Qt::PlainText);
    // The commands it may show are there to be copied.
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    checkAgain_->setAutoDefault(false);
    installRule_->setAutoDefault(false);
    installRule_->setVisible(false);
    wireless_->setObjectName(QStringLiteral("wirelessButton"));
    wireless_->setAutoDefault(false);
    wireless_->setVisible(false);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(2);
    buttons->addWidget(checkAgain_);
    buttons->addWidget(installRule_);
    buttons->addWidget(wireless_);
    buttons->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(status_, 1);
    layout->addLayout(buttons);
    connect(checkAgain_, &QPushButton::clicked, this, &ConnectionStatusBar::CheckAgainClicked);
    connect(installRule_, &QPushButton::clicked, this, &ConnectionStatusBar::InstallRuleClicked);
    connect(wireless_, &QPushButton::clicked, this, [this] {
        if (offer_ == WirelessOffer::None) return;
        // A second click before the connection says what the first did would ask again: the
        // button waits for its word (every request is answered with the state).
        OfferWireless(offer_, true);
        emit WirelessClicked(offer_ == WirelessOffer::TurnOn);
    });
}

void ConnectionStatusBar::OfferWireless(WirelessOffer offer, bool busy) {
    offer_ = offer;
    if (offer != WirelessOffer::None) {
        wireless_->setText(QString::fromStdString(
            offer == WirelessOffer::TurnOn ? WirelessOnCaption(StatusLineTranslator())
                                           : WirelessOffCaption(StatusLineTranslator())));
    }
    // As for the other buttons: the focus stays on the line, never moves to the tab strip.
    if ((offer == WirelessOffer::None || busy) && window()->focusWidget() == wireless_)
        status_->setFocus();
    wireless_->setVisible(offer != WirelessOffer::None);
    wireless_->setEnabled(!busy);
}

void ConnectionStatusBar::Show(const QString& text, bool busy, bool offerRuleInstall) {
    status_->setText(text);
    // A button that goes away while it has the focus leaves it on the line, not on whatever
    // comes next (the tab strip, where Enter would close the window). The window's focus, not
    // the application's: the window may be inactive, and Qt moves its focus all the same.
    const QWidget* focus = window()->focusWidget();
    const bool keepFocus =
        (focus == checkAgain_ && busy) || (focus == installRule_ && !busy && !offerRuleInstall);
    if (keepFocus) status_->setFocus();
    // While a check runs the rule's button stays as it was: the check may well offer it again.
    if (!busy) installRule_->setVisible(offerRuleInstall);
    checkAgain_->setEnabled(!busy);
}

void ConnectionStatusBar::SetRuleInstallRunning(bool running) {
    // Disabled with the focus, it would hand the focus on to the tab strip.
    if (running && window()->focusWidget() == installRule_) status_->setFocus();
    installRule_->setEnabled(!running);
}

}  // namespace lumo
