#include "ui/input_block.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

namespace lumo::ui {
namespace {

enum class Kind { NotInput, Input, Refusable };

Kind KindOf(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::NativeGesture:
        case QEvent::Gesture:
            return Kind::Input;
        // Events whose sender learns from their refusal: a close that does not happen, a
        // drop that is not taken.
        case QEvent::Close:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return Kind::Refusable;
        default:
            return Kind::NotInput;
    }
}

}  // namespace

InputBlocker::InputBlocker(QWidget* widget)
    : window_(widget != nullptr ? widget->window() : nullptr) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

InputBlocker::~InputBlocker() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool InputBlocker::InBlockedWindow(QObject* watched) const {
    // The window system's events reach the window's QWindow first: refused there, a click
    // moves no focus and activates nothing.
    if (auto* surface = qobject_cast<QWindow*>(watched)) return surface == window_->windowHandle();
    // Shortcuts are delivered to their QShortcut or QAction, which belong to a widget.
    for (QObject* object = watched; object != nullptr; object = object->parent()) {
        if (object->isWidgetType()) return static_cast<QWidget*>(object)->window() == window_;
    }
    return false;
}

bool InputBlocker::eventFilter(QObject* watched, QEvent* event) {
    const Kind kind = KindOf(event->type());
    if (kind == Kind::NotInput || window_.isNull()) return false;
    if (event->type() == QEvent::Close) {
        // Only the user's close requests (close box, Alt+F4, which the window system sends)
        // are input; the window's QWindow passes them on to the widget, where they are
        // refused, so that the window system learns that the window stays.
        if (!event->spontaneous() || !watched->isWidgetType()) return false;
    }
    if (!InBlockedWindow(watched)) return false;
    // Accepted input goes no further up the widgets; a refused close or drop is ignored.
    event->setAccepted(kind == Kind::Input);
    ++refused_;
    return true;
}

}  // namespace lumo::ui
