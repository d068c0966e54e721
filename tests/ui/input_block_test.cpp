/*
 * Sends input to windows while an InputBlocker exists and after it has gone, and counts what gets
 * through. Recorder counts the events that reach a child widget, while the blocker's Refused
 * counts those it stopped, so the tests can compare both sides. The table kInputs holds the kinds
 * of input to refuse. The other tests cover what must go on during a block, such as painting and
 * timers, and the order in which blocker and window may go away.
 */
#include "ui/input_block.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QShortcutEvent>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tests/support/wait.h"

namespace lumo::ui {
namespace {

// Counts every event it receives, by type, and takes every drag.
class Recorder : public QWidget {
  public:
    using QWidget::QWidget;
    int Count(QEvent::Type type) const {
        const auto found = counts_.find(type);
        return found == counts_.end() ? 0 : found->second;
    }

  protected:
    bool event(QEvent* event) override {
        // A type not seen before starts at 0 in the map. Counting comes before QWidget::event, so
        // events that the widget then ignores are counted too.
        ++counts_[event->type()];
        if (event->type() == QEvent::DragEnter) event->accept();
        return QWidget::event(event);
    }

  private:
    std::map<QEvent::Type, int> counts_;
};

// A top-level window with a child in it, shown.
struct Window {
    Window() : top(std::make_unique<QWidget>()), child(new Recorder(top.get())) {
        top->resize(200, 100);
        child->setGeometry(10, 10, 100, 50);
        top->setAcceptDrops(true);
        child->setAcceptDrops(true);
        top->show();
    }
    // Must stay declared before `child`, whose initialiser uses it. `top` owns the child as its Qt
    // parent, so the plain pointer below is never deleted here.
    std::unique_ptr<QWidget> top;
    Recorder* child;
};

// `type` is the event that the child's Recorder counts when `send` gets through.
struct Input {
    const char* what;
    QEvent::Type type;
    std::function<void(QWidget*)> send;
};

// sendEvent delivers before it returns and does not take ownership, so a temporary event is
// enough.
void Send(QWidget* target, QEvent&& event) {
    QApplication::sendEvent(target, &event);
}

// Qt wants the button that caused the event and the buttons held afterwards. A press has the left
// button in both, a release names it as the cause with none held, and a move has none in either.
QMouseEvent Mouse(QWidget* w, QEvent::Type type) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    return QMouseEvent(type, QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), button,
                       type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                       Qt::NoModifier);
}

const Input kInputs[] = {
    {"mouse press", QEvent::MouseButtonPress,
     [](QWidget* w) { Send(w, Mouse(w, QEvent::MouseButtonPress)); }},
    {"mouse release", QEvent::MouseButtonRelease,
     [](QWidget* w) { Send(w, Mouse(w, QEvent::MouseButtonRelease)); }},
    {"double click", QEvent::MouseButtonDblClick,
     [](QWidget* w) { Send(w, Mouse(w, QEvent::MouseButtonDblClick)); }},
    {"wheel", QEvent::Wheel,
     [](QWidget* w) {
         // A vertical angle of -120 is one notch of a common wheel, turned towards the user.
         Send(w,
              QWheelEvent(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
     }},
    {"key press", QEvent::KeyPress, [](QWidget* w) { QTest::keyPress(w, Qt::Key_Escape); }},
    {"key release", QEvent::KeyRelease, [](QWidget* w) { QTest::keyRelease(w, Qt::Key_Return); }},
    {"shortcut", QEvent::Shortcut,
     [](QWidget* w) { Send(w, QShortcutEvent(QKeySequence("Alt+G"), 1)); }},
    {"context menu", QEvent::ContextMenu,
     [](QWidget* w) {
         Send(w, QContextMenuEvent(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                   w->mapToGlobal(QPoint(5, 5))));
     }},
    {"drag", QEvent::DragEnter,
     [](QWidget* w) {
         // The event keeps only a pointer to this local object, which works because Send delivers
         // before the lambda ends.
         QMimeData data;
         data.setText("dropped");
         Send(w,
              QDragEnterEvent(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier));
     }},
};

TEST(InputBlocker, RefusesInputToEveryWidgetOfItsWindowOnly) {
    Window blocked;
    Window other;
    auto blocker = std::make_unique<InputBlocker>(blocked.child);  // any widget names its window
    for (const Input& input : kInputs) {
        SCOPED_TRACE(input.what);
        for (QWidget* target : {static_cast<QWidget*>(blocked.child), blocked.top.get()}) {
            const int refusedBefore = blocker->Refused();
            input.send(target);
            // Asks for more than before, not exactly one more, as a single input may be refused as
            // several events.
            EXPECT_GT(blocker->Refused(), refusedBefore);
        }
        EXPECT_EQ(blocked.child->Count(input.type), 0);
        const int refusedBefore = blocker->Refused();
        input.send(other.child);
        // Each type occurs once in the table, so the count was 0 before this send, and 1 means
        // that it arrived exactly once.
        EXPECT_EQ(other.child->Count(input.type), 1) << "another window takes input as usual";
        EXPECT_EQ(blocker->Refused(), refusedBefore);
    }
    blocker.reset();
    for (const Input& input : kInputs) {
        SCOPED_TRACE(input.what);
        input.send(blocked.child);
        // Exactly 1 also shows that the input refused in the first loop was dropped, not kept for
        // later.
        EXPECT_EQ(blocked.child->Count(input.type), 1) << "input reaches the window again";
    }
}

TEST(InputBlocker, RefusedInputIsNotDeliveredLater) {
    Window blocked;
    {
        const InputBlocker blocker(blocked.top.get());
        QTest::mouseClick(blocked.child, Qt::LeftButton);
        QTest::keyClick(blocked.child, Qt::Key_A);
    }
    // The blocker is gone by now, so input that had merely been put off would arrive here.
    QCoreApplication::processEvents();
    EXPECT_EQ(blocked.child->Count(QEvent::MouseButtonPress), 0);
    EXPECT_EQ(blocked.child->Count(QEvent::KeyPress), 0);
}

TEST(InputBlocker, PaintingTimersQueuedCallsAndPointerMovesGoOn) {
    Window blocked;
    // A window that is not exposed gets no paint events, and the wait below would run out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(blocked.top.get()));
    const InputBlocker blocker(blocked.top.get());
    // Showing the window may have painted it already, so only an increase proves that the update
    // was carried out.
    const int paintsBefore = blocked.child->Count(QEvent::Paint);
    blocked.child->update();
    EXPECT_TRUE(
        test::WaitUntil([&] { return blocked.child->Count(QEvent::Paint) > paintsBefore; }));

    bool timerRan = false;
    bool queuedRan = false;
    QTimer::singleShot(0, blocked.child, [&] { timerRan = true; });
    QMetaObject::invokeMethod(
        blocked.child, [&] { queuedRan = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(test::WaitUntil([&] { return timerRan && queuedRan; }));

    // Without tracking, Qt drops moves made with no button held before they reach the widget.
    blocked.child->setMouseTracking(true);
    Send(blocked.child, Mouse(blocked.child, QEvent::MouseMove));
    EXPECT_EQ(blocked.child->Count(QEvent::MouseMove), 1)
        << "a pointer passing over acts on nothing";
    EXPECT_EQ(blocker.Refused(), 0);
}

TEST(InputBlocker, RefusesTheWindowSystemsCloseRequestButNotTheProgramsOwnClose) {
    Window blocked;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(blocked.top.get()));
    const InputBlocker blocker(blocked.top.get());
    // What the window system sends for the close box or Alt+F4.
    QCloseEvent request;
    // The event goes to the QWindow, not to the widget, as this is where the window system's
    // requests come in. The program's own close below starts at the widget instead.
    QApplication::sendEvent(blocked.top->windowHandle(), &request);
    EXPECT_FALSE(request.isAccepted()) << "the window system learns that the window stays";
    EXPECT_TRUE(blocked.top->isVisible());
    EXPECT_EQ(blocker.Refused(), 1);

    // The program's own close (a termination signal's) still closes.
    EXPECT_TRUE(blocked.top->close());
    EXPECT_FALSE(blocked.top->isVisible());
}

TEST(InputBlocker, OutlivesItsWindow) {
    auto blocked = std::make_unique<Window>();
    const InputBlocker blocker(blocked->child);
    // The window dies before its blocker. A window made later may get the same address, so a
    // blocker that remembered a bare pointer could refuse the wrong window's input.
    blocked.reset();
    Window later;
    QTest::mouseClick(later.child, Qt::LeftButton);
    EXPECT_EQ(later.child->Count(QEvent::MouseButtonPress), 1);
}

}  // namespace
}  // namespace lumo::ui
