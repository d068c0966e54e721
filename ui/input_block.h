#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace lumo::ui {

// While it exists, the user's input to one top-level window (the window of the widget it is
// given, and every widget in it) is refused: mouse buttons, wheel, keys and shortcuts,
// context menus, touch and tablet, drag and drop, text input, and the window system's close
// requests (close box, Alt+F4). Refused, not deferred: nothing of it reaches the window later.
// Painting, timers, queued calls and calls from other threads go on, as do the program's own
// calls (close(), click()), so a termination signal still closes the window. Other windows,
// message boxes among them, take input as usual. Works as an application-wide event filter;
// GUI thread only. The window may go first.
class InputBlocker : public QObject {
  public:
    explicit InputBlocker(QWidget* widget);
    ~InputBlocker() override;
    InputBlocker(const InputBlocker&) = delete;
    InputBlocker& operator=(const InputBlocker&) = delete;

    // How many input events it has refused so far.
    int Refused() const { return refused_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool InBlockedWindow(QObject* watched) const;

    QPointer<QWidget> window_;
    int refused_ = 0;
};

}  // namespace lumo::ui
