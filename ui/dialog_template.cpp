/*
 * Turns a DialogTemplate into child widgets of a given dialog and finds them again by id.
 * BuildDialog sets the font, derives DialogUnits from that same font to scale positions and sizes,
 * then lets CreateControl pick a Qt widget for each entry and stores the entry's id on it as a
 * property. FindControl reads that property back through ControlId, so it depends on BuildDialog
 * having run first.
 */
#include "ui/dialog_template.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVariant>

#include "ui/browse_edit.h"

namespace lumo::ui {
namespace {

constexpr const char* kIdProperty = "controlId";

// Never returns null, so BuildDialog uses the result unchecked; the parent owns the widget. List,
// slider, tab, browse and progress controls ignore the template's text.
QWidget* CreateControl(const ControlTemplate& item, const char* context, QWidget* parent) {
    // A template with a translation context shows its texts in the language installed.
    const char* source = item.text ? item.text : "";
    const QString text = context != nullptr && *source != '\0'
                             ? QCoreApplication::translate(context, source)
                             : QString::fromUtf8(source);
    switch (item.kind) {
        case ControlKind::PushButton:
        case ControlKind::DefaultPushButton: {
            // Enter is dispatched by the dialogs themselves (see the pages and main windows);
            // Qt's automatic default buttons would steal it from them.
            auto* button = new QPushButton(text, parent);
            button->setAutoDefault(false);
            // Since automatic defaults are off, this property is what still marks the template's
            // default button.
            button->setProperty("defaultButton", item.kind == ControlKind::DefaultPushButton);
            return button;
        }
        case ControlKind::GroupBox:
            return new QGroupBox(text, parent);
        case ControlKind::Static: {
            auto* label = new QLabel(text, parent);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            // QLabel would otherwise guess the format and render text that looks like HTML as
            // markup.
            label->setTextFormat(Qt::PlainText);
            return label;
        }
        case ControlKind::ListView: {
            auto* list = new QTreeWidget(parent);
            list->setRootIsDecorated(false);
            list->setItemsExpandable(false);
            // Lets the view measure one row for all, so the rows must share one height.
            list->setUniformRowHeights(true);
            list->header()->setStretchLastSection(false);
            list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            return list;
        }
        case ControlKind::Trackbar: {
            auto* slider = new QSlider(Qt::Horizontal, parent);
            slider->setTickPosition(QSlider::NoTicks);
            return slider;
        }
        case ControlKind::TabControl:
            return new QTabWidget(parent);
        case ControlKind::BrowseEdit:
            return new BrowseEdit(parent);
        case ControlKind::Edit:
            return new QLineEdit(text, parent);
        case ControlKind::MultiLineEdit: {
            auto* edit = new QPlainTextEdit(text, parent);
            edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            return edit;
        }
        case ControlKind::Progress:
            return new QProgressBar(parent);
    }
    // Reached just for a value outside the enumeration, since each listed kind returns above.
    return new QWidget(parent);
}

// Labels, buttons and group boxes are named by the text they show.
bool ShowsText(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
        case ControlKind::DefaultPushButton:
        case ControlKind::GroupBox:
        case ControlKind::Static:
            return true;
        default:
            return false;
    }
}

}  // namespace

QFont DialogFont() {
    QFont font;
    font.setFamilies({QStringLiteral("MS Shell Dlg"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
    // A pixel size keeps the font, and the layout scaled from it, independent of the screen's
    // logical DPI.
    font.setPixelSize(12);
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // The 52 letters divided by 26 give twice the average width, and adding 1 before halving
    // rounds it: an advance of 340 gives 13, then 14 / 2 = 7.
    baseX_ = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    baseY_ = metrics.height();
    if (baseX_ <= 0) baseX_ = 6;
    if (baseY_ <= 0) baseY_ = 13;
}

int DialogUnits::X(int dlu) const {
    // Adding half the divisor rounds to the nearest pixel: 7 units at base 6 give 44 / 4 = 11.
    return (dlu * baseX_ + 2) / 4;
}
int DialogUnits::Y(int dlu) const {
    return (dlu * baseY_ + 4) / 8;
}

// Position and size are rounded separately, so edges may differ by a pixel: at base 6, x 1 and cx
// 1 end at 2 + 2 = 4, while X(2) is 3.
QRect DialogUnits::Rect(int x, int y, int cx, int cy) const {
    return QRect(X(x), Y(y), X(cx), Y(cy));
}

void BuildDialog(QWidget* dialog, const DialogTemplate& layout) {
    const QFont font = DialogFont();
    dialog->setFont(font);
    const DialogUnits units(font);
    dialog->resize(units.X(layout.cx), units.Y(layout.cy));
    dialog->setProperty("templateId", layout.templateId);
    for (const ControlTemplate& control : layout.controls) {
        QWidget* widget = CreateControl(control, layout.context, dialog);
        widget->setProperty(kIdProperty, control.id);
        widget->setObjectName(control.id == kNoId ? QStringLiteral("static")
                                                  : QStringLiteral("control%1").arg(control.id));
        widget->setGeometry(units.Rect(control.x, control.y, control.cx, control.cy));
        if (control.accessibleName != nullptr) {
            // A control that shows a text of its own is read by that text, whatever it
            // becomes; the template's name then only describes it (an empty value, say).
            const QString name =
                layout.context != nullptr
                    ? QCoreApplication::translate(layout.context, control.accessibleName)
                    : QString::fromUtf8(control.accessibleName);
            if (ShowsText(control.kind)) {
                widget->setAccessibleDescription(name);
            } else {
                widget->setAccessibleName(name);
            }
        }
        widget->setVisible(!control.hidden);
        widget->setEnabled(!control.disabled);
    }
}

QWidget* FindControl(const QWidget* dialog, int id) {
    if (dialog == nullptr) return nullptr;
    // Looks at direct children only; a widget nested in a tab page must be searched for from its
    // own parent.
    for (QObject* child : dialog->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget != nullptr && ControlId(widget) == id) return widget;
    }
    return nullptr;
}

int ControlId(const QWidget* control) {
    const QVariant id = control->property(kIdProperty);
    // The fallback is -2 rather than kNoId, so a search for kNoId skips children that carry no id
    // property.
    return id.isValid() ? id.toInt() : kNoId - 1;
}

}  // namespace lumo::ui
