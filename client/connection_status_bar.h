#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "device_link/connection_doctor.h"

class QLabel;
class QPushButton;

namespace lumo {

// The line below the tabs that says what stands between the user and the headset and what to
// do about it, with a button to check again and, when this user may not open the headset
// and the udev rule is missing, one that installs the rule.
class ConnectionStatusBar : public QWidget {
    Q_OBJECT
public:
    // `language`: 0 Simplified Chinese, 1 Traditional Chinese, 2 English.
    ConnectionStatusBar(int language, QWidget* parent);

    // Shows `diagnosis`; `offerRuleInstall` shows the rule button (no permission, rule
    // missing, pkexec there).
    void ShowDiagnosis(const Diagnosis& diagnosis, bool offerRuleInstall);
    void ShowChecking();
    void ShowText(const QString& text);

    QLabel* StatusLine() const { return status_; }
    QPushButton* CheckAgainButton() const { return checkAgain_; }
    QPushButton* InstallRuleButton() const { return installRule_; }
    // The diagnosis shown last; none while a check runs.
    std::optional<Diagnosis> Shown() const { return checking_ ? std::nullopt : std::optional<Diagnosis>(shown_); }

signals:
    void CheckAgainClicked();
    void InstallRuleClicked();

private:
    int language_;
    QLabel* status_;
    QPushButton* checkAgain_;
    QPushButton* installRule_;
    Diagnosis shown_;
    bool checking_ = true;
};

}  // namespace lumo
