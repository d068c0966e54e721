#pragma once

#include <QApplication>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWheelEvent>

namespace lumo::test {

// A user's hand on a horizontal slider: the mouse on its thumb or its groove, and the wheel.
// Every event goes through the application as a real one does, event filters included.
class SliderMouse {
  public:
    explicit SliderMouse(QSlider* slider) : slider_(slider) {}

    QPoint Thumb() const { return HandleRect().center(); }
    // A point on the groove right of the thumb (left of it when the thumb is at the right end).
    QPoint BesideThumb(bool right) const {
        const QRect handle = HandleRect();
        const int x = right ? (handle.right() + slider_->width()) / 2 : handle.left() / 2;
        return {x, handle.center().y()};
    }

    // Presses on the thumb and drags it to the far left or right end; lets go if asked.
    void Drag(bool toRight, bool letGo = true) {
        const QPoint from = Thumb();
        QTest::mousePress(slider_, Qt::LeftButton, {}, from);
        const QPoint to(toRight ? slider_->width() + 20 : -20, from.y());
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(slider_, from + (to - from) * step / 4);
        if (letGo) QTest::mouseRelease(slider_, Qt::LeftButton, {}, to);
    }
    void Release() { QTest::mouseRelease(slider_, Qt::LeftButton, {}, Thumb()); }
    void Click(QPoint at, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseClick(slider_, button, {}, at);
    }
    // One notch of a mouse wheel is 120; up moves the slider up its range.
    void Wheel(int delta) {
        const QPoint at = Thumb();
        QWheelEvent event(at, slider_->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(slider_, &event);
    }

  private:
    QRect HandleRect() const {
        QStyleOptionSlider option;
        option.initFrom(slider_);
        option.orientation = slider_->orientation();
        option.minimum = slider_->minimum();
        option.maximum = slider_->maximum();
        option.sliderPosition = slider_->sliderPosition();
        option.sliderValue = slider_->value();
        option.singleStep = slider_->singleStep();
        option.pageStep = slider_->pageStep();
        return slider_->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle,
                                                slider_);
    }

    QSlider* slider_;
};

}  // namespace lumo::test
