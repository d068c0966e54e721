/*
 * Replaces the message box service and answers each box at once without displaying it. Show
 * records the box, runs the callback, then takes the oldest queued answer or a default. One mutex
 * guards all of this state, so a test may script and read from another thread.
 */
#include "tests/support/message_box_recorder.h"

namespace lumo::test {

MessageBoxRecorder::MessageBoxRecorder() {
    ui::SetMessageBoxService(this);
}

MessageBoxRecorder::~MessageBoxRecorder() {
    ui::SetMessageBoxService(nullptr);
}

ui::MessageAnswer MessageBoxRecorder::Show(QWidget* owner, const QString& text,
                                           const QString& caption, ui::MessageButtons buttons,
                                           ui::MessageIcon icon) {
    // The owner is kept twice: the QPointer turns null once the widget is destroyed, while the
    // plain pointer still tells which widget it was and must not be dereferenced.
    const Shown shown{owner, owner, text, caption, buttons, icon};
    std::function<void(const Shown&)> whileShown;
    {
        std::lock_guard lock(mutex_);
        shown_.push_back(shown);
        // Copied so that it runs unlocked: a callback that calls QueueAnswer() or Messages() would
        // otherwise deadlock on this mutex.
        whileShown = whileShown_;
    }
    if (whileShown) whileShown(shown);
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) {
        const ui::MessageAnswer answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    return buttons == ui::MessageButtons::YesNo ? ui::MessageAnswer::Yes : ui::MessageAnswer::Ok;
}

void MessageBoxRecorder::WhileShown(std::function<void(const Shown&)> whileShown) {
    std::lock_guard lock(mutex_);
    whileShown_ = std::move(whileShown);
}

void MessageBoxRecorder::QueueAnswer(ui::MessageAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

std::vector<MessageBoxRecorder::Shown> MessageBoxRecorder::Messages() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

size_t MessageBoxRecorder::Count() const {
    std::lock_guard lock(mutex_);
    return shown_.size();
}

void MessageBoxRecorder::Clear() {
    std::lock_guard lock(mutex_);
    shown_.clear();
}

}  // namespace lumo::test
