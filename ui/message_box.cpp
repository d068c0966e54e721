/*
 * Shows message boxes from any thread and returns the button chosen. ShowMessage traces the text,
 * takes a scripted answer if there is one, and otherwise has RunOnGuiThread call the current
 * MessageBoxService while the caller waits. The built-in service builds its box with
 * MakeMessageBox and maps the result of exec() to a MessageAnswer.
 */
#include "ui/message_box.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTranslator>
#include <atomic>

#include "ui/gui_thread.h"
#include "ui/unattended.h"

namespace lumo::ui {
namespace {

class RealMessageBoxes final : public MessageBoxService {
  public:
    MessageAnswer Show(QWidget* owner, const QString& text, const QString& caption,
                       MessageButtons buttons, MessageIcon icon) override {
        const std::unique_ptr<QMessageBox> box =
            MakeMessageBox(owner, text, caption, buttons, icon);
        switch (box->exec()) {
            case QMessageBox::Ok:
                return MessageAnswer::Ok;
            case QMessageBox::Yes:
                return MessageAnswer::Yes;
            case QMessageBox::No:
                return MessageAnswer::No;
            default:
                // Covers the Cancel button and any result not listed above, so a yes/no question
                // never answers Cancel.
                return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Cancel;
        }
    }
};

RealMessageBoxes gReal;
// Atomic because SetMessageBoxService and the load on the GUI thread may run on different threads.
std::atomic<MessageBoxService*> gService{&gReal};

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, const QString& text,
                                            const QString& caption, MessageButtons buttons,
                                            MessageIcon icon) {
    auto box = std::make_unique<QMessageBox>(owner);
    box->setWindowTitle(caption);
    box->setText(text);
    switch (icon) {
        case MessageIcon::None:
            box->setIcon(QMessageBox::NoIcon);
            break;
        case MessageIcon::Information:
            box->setIcon(QMessageBox::Information);
            break;
        case MessageIcon::Warning:
            box->setIcon(QMessageBox::Warning);
            break;
        case MessageIcon::Question:
            box->setIcon(QMessageBox::Question);
            break;
    }
    switch (buttons) {
        case MessageButtons::Ok:
            box->setStandardButtons(QMessageBox::Ok);
            break;
        case MessageButtons::OkCancel:
            box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case MessageButtons::YesNo:
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
    }
    return box;
}

void InstallStandardTexts(const QLocale& locale) {
    // Installing does not transfer ownership, so the application object is the parent; it must
    // exist before this call.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;
    }
}

QString DefaultCaption() {
    // Drops only the last suffix: "tool.v2.exe" gives "tool.v2".
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void SetMessageBoxService(MessageBoxService* service) {
    gService = service != nullptr ? service : &gReal;
}

MessageAnswer ShowMessage(QWidget* owner, const QString& text, const QString& caption,
                          MessageButtons buttons, MessageIcon icon) {
    // This answer stands when RunOnGuiThread returns false or the owner is gone, since the lambda
    // then sets nothing; even an Ok-only box answers Cancel in that case.
    MessageAnswer answer =
        buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Cancel;
    // The two-string arg() fills both places in one pass, so a "%2" inside the caption is left
    // alone.
    TraceUi(QStringLiteral("message: %1 | %2").arg(caption, text));
    if (const std::optional<MessageAnswer> scripted = TakeScriptedAnswer(buttons)) {
        return *scripted;
    }
    QPointer<QWidget> guardedOwner(owner);
    // Capturing by reference works because RunOnGuiThread does not return while the lambda is
    // running, and the lambda is not run once the wait has been given up.
    RunOnGuiThread([&] {
        // The owner may have closed while the request waited for the GUI thread.
        QWidget* liveOwner = guardedOwner.data();
        // A null owner still gets a box; only an owner that has since been destroyed cancels it.
        if (owner != nullptr && liveOwner == nullptr) return;
        answer = gService.load()->Show(liveOwner, text, caption, buttons, icon);
    });
    return answer;
}

}  // namespace lumo::ui
