/*
 * Steers a test or demo run from environment variables, which each hook reads again on every call,
 * so an unset or empty variable leaves that hook without effect. InstallEnvironmentHooks hands one
 * object over as the process's ui::RunHooks. Trace and Answer each hold a mutex of their own, so
 * lines traced by several threads do not mix and no entry of the answer list is used twice.
 * Pictures of updater windows are taken later, from a timer.
 */
#include "test_hooks/environment_hooks.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "platform/process.h"
#include "test_hooks/window_picture.h"

namespace lumo::test_hooks {

namespace {

std::optional<ui::MessageAnswer> ParseAnswer(const QString& word) {
    const QString w = word.trimmed().toLower();
    if (w == QLatin1String("ok")) return ui::MessageAnswer::Ok;
    if (w == QLatin1String("cancel")) return ui::MessageAnswer::Cancel;
    if (w == QLatin1String("yes")) return ui::MessageAnswer::Yes;
    if (w == QLatin1String("no")) return ui::MessageAnswer::No;
    return std::nullopt;
}

// The start of the names of an updater's pictures on the demo's tour.
QString PictureNameOf(const QString& program) {
    if (program == QLatin1String("Lumo_UpdateClient")) return QStringLiteral("flash-updater");
    if (program == QLatin1String("Lumo_OTAUpdateClient")) return QStringLiteral("ota-updater");
    return program;
}

}  // namespace

bool EnvironmentHooks::Tracing() const {
    return !qEnvironmentVariable("LUMO_UI_TRACE").isEmpty();
}

void EnvironmentHooks::Trace(const QString& line) {
    const QString path = qEnvironmentVariable("LUMO_UI_TRACE");
    if (path.isEmpty()) return;
    std::lock_guard lock(traceMutex_);
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::Text)) return;
    QString oneLine = line;
    // A message of several lines stays one line of the trace: its line breaks are written as a
    // visible backslash and n.
    oneLine.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    file.write((oneLine + QLatin1Char('\n')).toUtf8());
}

std::optional<ui::MessageAnswer> EnvironmentHooks::Answer(ui::MessageButtons buttons) {
    const QStringList answers =
        qEnvironmentVariable("LUMO_UI_ANSWERS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    std::lock_guard lock(answersMutex_);
    if (answersUsed_ >= answers.size()) return std::nullopt;
    // The position moves on before the word is checked, so an unknown word uses up its turn and
    // gives nullopt. With "yes,,no" the empty part is dropped: the second call gets "no", the
    // third nothing.
    std::optional<ui::MessageAnswer> answer = ParseAnswer(answers[answersUsed_++]);
    // "yes" and "no" also answer boxes that ask with OK and Cancel.
    if (answer && buttons != ui::MessageButtons::YesNo) {
        if (*answer == ui::MessageAnswer::Yes) answer = ui::MessageAnswer::Ok;
        if (*answer == ui::MessageAnswer::No) answer = ui::MessageAnswer::Cancel;
    }
    return answer;
}

void EnvironmentHooks::UpdaterStateReached(QDialog& window, const QString& state, bool ends) {
    const QString folder = qEnvironmentVariable("LUMO_DEMO_TOUR");
    if (folder.isEmpty()) return;
    // The window settles first (a tool's first output, the final button's layout).
    QTimer::singleShot(
        ends ? 800 : 1500, &window, [window = QPointer<QDialog>(&window), folder, state, ends] {
            if (window == nullptr) return;
            // For Lumo_OTAUpdateClient and the state "done" the file is ota-updater-done.png; a
            // program without a short name here keeps its own.
            const QString name =
                PictureNameOf(QApplication::applicationName()) + QStringLiteral("-") + state;
            SavePicture(*window, QDir(folder).filePath(name + QStringLiteral(".png")));
            // Closing comes last, so the picture still shows the open window.
            if (ends) window->reject();
        });
}

void InstallEnvironmentHooks() {
    ui::InstallRunHooks(std::make_unique<EnvironmentHooks>());
    platform::PassTestSettingsToChildren(kStandInSettings);
}

}  // namespace lumo::test_hooks
