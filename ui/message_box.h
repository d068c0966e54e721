#pragma once

#include <QLocale>
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <memory>

namespace lumo::ui {

enum class MessageButtons { Ok, OkCancel, YesNo };
enum class MessageIcon { None, Information, Warning, Question };
enum class MessageAnswer { Ok, Cancel, Yes, No };

// Shows message boxes. The programs use the real one; tests install a recorder that
// answers as scripted. Show() is always called on the GUI thread.
class MessageBoxService {
  public:
    virtual ~MessageBoxService() = default;
    virtual MessageAnswer Show(QWidget* owner, const QString& text, const QString& caption,
                               MessageButtons buttons, MessageIcon icon) = 0;
};

// The box the real service shows, not yet shown (the screenshots picture it too).
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, const QString& text,
                                            const QString& caption, MessageButtons buttons,
                                            MessageIcon icon);

// Loads Qt's own texts (the standard buttons' "Yes", "No", "OK"...) in `locale`'s language,
// when the system has them, so that message boxes speak the language of the program's texts.
void InstallStandardTexts(const QLocale& locale);

// The caption of boxes that name none: the program's file name without extension.
QString DefaultCaption();

// Replaces the service; null restores the real message boxes. Not owned.
void SetMessageBoxService(MessageBoxService* service);

// Shows a modal message box owned by `owner` (may be null) from any thread, waiting for the
// answer. When the GUI has shut down the box is not shown and the answer is Cancel (No for
// yes/no questions).
MessageAnswer ShowMessage(QWidget* owner, const QString& text, const QString& caption,
                          MessageButtons buttons = MessageButtons::Ok,
                          MessageIcon icon = MessageIcon::None);

}  // namespace lumo::ui
