#include "ui/slider_tracking.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QToolTip>

namespace lumo::ui {
namespace {

bool MovesSlider(int key) {
    switch (key) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End: return true;
        default: return false;
    }
}

class EndOfTrackingFilter : public QObject {
public:
    EndOfTrackingFilter(QSlider* slider, std::function<void()> handler)
        : QObject(slider), handler_(std::move(handler)) {
        slider->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        bool ended = false;
        if (event->type() == QEvent::MouseButtonRelease) {
            ended = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        } else if (event->type() == QEvent::KeyRelease) {
            const auto* key = static_cast<QKeyEvent*>(event);
            ended = !key->isAutoRepeat() && MovesSlider(key->key());
        }
        // The slider takes its final position while it handles the event: act after it.
        if (ended) QTimer::singleShot(0, this, [this] { handler_(); });
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> handler_;
};

}  // namespace

void OnEndOfTracking(QSlider* slider, std::function<void()> handler) {
    new EndOfTrackingFilter(slider, std::move(handler));
}

void ShowPositionWhileDragged(QSlider* slider) {
    QObject::connect(slider, &QSlider::sliderMoved, slider, [slider](int position) {
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = position;
        option.sliderValue = position;
        const QRect handle =
            slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        QToolTip::showText(slider->mapToGlobal(handle.bottomLeft()), QString::number(position),
                           slider);
    });
    QObject::connect(slider, &QSlider::sliderReleased, slider, [] { QToolTip::hideText(); });
}

}  // namespace lumo::ui
