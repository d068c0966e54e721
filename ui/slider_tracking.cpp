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
        case Qt::Key_End:
            return true;
        default:
            return false;
    }
}

// The mouse buttons that move this slider: the left one, and whatever the style adds
// (a middle-button jump, say). The others leave it where it is.
Qt::MouseButtons MovingButtons(const QSlider* slider) {
    Qt::MouseButtons buttons = Qt::LeftButton;
    for (QStyle::StyleHint hint :
         {QStyle::SH_Slider_AbsoluteSetButtons, QStyle::SH_Slider_PageSetButtons}) {
        buttons |= Qt::MouseButtons::fromInt(slider->style()->styleHint(hint, nullptr, slider));
    }
    return buttons;
}

class EndOfTrackingFilter : public QObject {
  public:
    EndOfTrackingFilter(QSlider* slider, std::function<void()> handler)
        : QObject(slider), slider_(slider), handler_(std::move(handler)) {
        slider->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt shows a greyed slider's events to its filters all the same: it acts on nothing.
        if (!slider_->isEnabled()) {
            pressed_ = false;
            return QObject::eventFilter(watched, event);
        }
        bool ended = false;
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                if (MovingButtons(slider_) & static_cast<QMouseEvent*>(event)->button())
                    pressed_ = true;
                break;
            case QEvent::MouseButtonRelease: {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                const Qt::MouseButtons moving = MovingButtons(slider_);
                // Ends when the last moving button held since a press on this slider goes up.
                if (pressed_ && (moving & mouse->button()) && !(mouse->buttons() & moving)) {
                    pressed_ = false;
                    ended = true;
                }
                break;
            }
            case QEvent::KeyRelease: {
                const auto* key = static_cast<QKeyEvent*>(event);
                ended = !key->isAutoRepeat() && MovesSlider(key->key());
                break;
            }
            case QEvent::Wheel: {
                // A wheel step is a whole move: it counts once the slider has taken it. A
                // turn that moved nothing (a fraction of a step, or past the end) does not.
                const int before = slider_->value();
                QTimer::singleShot(0, this, [this, before] {
                    if (slider_->isEnabled() && slider_->value() != before) handler_();
                });
                break;
            }
            default:
                break;
        }
        // The slider takes its final position while it handles the event: act after it.
        if (ended) QTimer::singleShot(0, this, [this] { handler_(); });
        return QObject::eventFilter(watched, event);
    }

  private:
    QSlider* slider_;
    std::function<void()> handler_;
    bool pressed_ = false;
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
        const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option,
                                                             QStyle::SC_SliderHandle, slider);
        QToolTip::showText(slider->mapToGlobal(handle.bottomLeft()), QString::number(position),
                           slider);
    });
    QObject::connect(slider, &QSlider::sliderReleased, slider, [] { QToolTip::hideText(); });
}

}  // namespace lumo::ui
