#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ui/message_box.h"

namespace lumo::test {

// Stands in for the message boxes: records what would have been shown and answers as
// scripted (OK / Yes by default). Installs itself for its lifetime.
class MessageBoxRecorder : public ui::MessageBoxService {
  public:
    struct Shown {
        QPointer<QWidget> owner;
        QWidget* ownerAtShow;
        QString text;
        QString caption;
        ui::MessageButtons buttons;
        ui::MessageIcon icon;
    };

    MessageBoxRecorder();
    ~MessageBoxRecorder() override;

    ui::MessageAnswer Show(QWidget* owner, const QString& text, const QString& caption,
                           ui::MessageButtons buttons, ui::MessageIcon icon) override;

    void QueueAnswer(ui::MessageAnswer answer);
    // Runs `whileShown` each time a box is shown, before it is answered, on the thread that
    // shows it: a real box runs an event loop there until the user answers.
    void WhileShown(std::function<void(const Shown&)> whileShown);
    std::vector<Shown> Messages() const;
    size_t Count() const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::deque<ui::MessageAnswer> answers_;
    std::function<void(const Shown&)> whileShown_;
};

}  // namespace lumo::test
