#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <QWidget>
#include <vector>

namespace lumo::ui {

// Control kinds the dialog templates use, each built as a standard Qt widget.
enum class ControlKind {
    PushButton,
    DefaultPushButton,
    GroupBox,
    Static,
    ListView,    // report view: QTreeWidget without a root decoration
    Trackbar,    // horizontal QSlider without tick marks
    TabControl,  // QTabWidget
    BrowseEdit,  // single-line edit with a browse button (BrowseEdit)
    Edit,
    MultiLineEdit,  // QPlainTextEdit with a vertical scroll bar
    Progress,
};

inline constexpr int kNoId = -1;  // static texts and group boxes nobody looks up

// One control of a dialog template; geometry in dialog units.
struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;  // UTF-8; shown as is (button caption, label text, group title)
    int x, y, cx, cy;
    bool hidden = false;
    const char* accessibleName = nullptr;  // for controls without a caption of their own
    bool disabled = false;
};

// A dialog template: its number, its size in dialog units and its controls in z-order.
// `context` (may be null): the translation context its texts are marked with
// (QT_TRANSLATE_NOOP), which they are shown through.
struct DialogTemplate {
    int templateId;
    int cx, cy;
    std::vector<ControlTemplate> controls;
    const char* context = nullptr;
};

// The font every dialog uses ("MS Shell Dlg", 8 points, on a CJK-capable face here).
QFont DialogFont();

// Dialog units to pixels for one font: x = dlu * average character width / 4,
// y = dlu * character height / 8, the average width taken over the Latin alphabet.
class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    int X(int dlu) const;
    int Y(int dlu) const;
    QRect Rect(int x, int y, int cx, int cy) const;
    int BaseX() const { return baseX_; }
    int BaseY() const { return baseY_; }

  private:
    int baseX_;
    int baseY_;
};

// Creates every control of `layout` as a child of `dialog` (with the dialog font), gives each
// the property "controlId", and sizes the dialog to the template. Top-level windows fix
// that size themselves; pages take the size of the area they are shown in.
void BuildDialog(QWidget* dialog, const DialogTemplate& layout);

// The control of `dialog` with this id (the first one for kNoId), or null.
QWidget* FindControl(const QWidget* dialog, int id);

template <typename T>
T* Control(const QWidget* dialog, int id) {
    return qobject_cast<T*>(FindControl(dialog, id));
}

// Id a control was built with, or kNoId.
int ControlId(const QWidget* control);

}  // namespace lumo::ui
