#include "ui/unattended.h"

#include <QApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace lumo::ui {
namespace {

std::mutex traceMutex;
std::mutex answersMutex;
int answersUsed = 0;
std::atomic<bool> terminationRequested{false};
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

std::optional<MessageAnswer> ParseAnswer(const QString& word) {
    const QString w = word.trimmed().toLower();
    if (w == QLatin1String("ok")) return MessageAnswer::Ok;
    if (w == QLatin1String("cancel")) return MessageAnswer::Cancel;
    if (w == QLatin1String("yes")) return MessageAnswer::Yes;
    if (w == QLatin1String("no")) return MessageAnswer::No;
    return std::nullopt;
}

}  // namespace

QString TestHook(const char* name) {
#if defined(LUMO_TEST_HOOKS)
    return qEnvironmentVariable(name);
#else
    (void)name;
    return {};
#endif
}

void TraceUi(const QString& line) {
    const QString path = TestHook("LUMO_UI_TRACE");
    if (path.isEmpty()) return;
    std::lock_guard lock(traceMutex);
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::Text)) return;
    QString oneLine = line;
    oneLine.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    file.write((oneLine + QLatin1Char('\n')).toUtf8());
}

std::optional<MessageAnswer> TakeScriptedAnswer(MessageButtons buttons) {
    if (terminationRequested) {
        return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Cancel;
    }
    const QStringList answers = TestHook("LUMO_UI_ANSWERS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    std::lock_guard lock(answersMutex);
    if (answersUsed >= answers.size()) return std::nullopt;
    std::optional<MessageAnswer> answer = ParseAnswer(answers[answersUsed++]);
    // "yes" and "no" also answer boxes that ask with OK and Cancel.
    if (answer && buttons != MessageButtons::YesNo) {
        if (*answer == MessageAnswer::Yes) answer = MessageAnswer::Ok;
        if (*answer == MessageAnswer::No) answer = MessageAnswer::Cancel;
    }
    return answer;
}

void CloseWindowsOnTerminationSignals(QApplication& app) {
    if (signalPipe[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char bytes[16];
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], bytes, sizeof bytes);
        terminationRequested = true;
        // A message box first, then the window behind it; each runs its own close handling.
        while (QWidget* modal = QApplication::activeModalWidget()) {
            if (!modal->close()) break;
        }
        QApplication::closeAllWindows();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool TerminationRequested() { return terminationRequested; }

}  // namespace lumo::ui
