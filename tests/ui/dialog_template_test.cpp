/*
 * Checks the conversion from dialog units to pixels and then builds a dialog from a template. The
 * template's controls are looked up by id and compared with their entries in position, text,
 * visibility and accessible texts.
 */
#include "ui/dialog_template.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTreeWidget>

namespace lumo::ui {
namespace {

TEST(DialogUnits, ScaleWithTheDialogFont) {
    const QFont font = DialogFont();
    const QFontMetrics metrics(font);
    const DialogUnits units(font);
    const int alphabet = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The string holds 52 letters, so dividing by 26 gives twice the average width; adding 1 and
    // halving rounds it. A width of 338 gives 13, then 14 / 2 = 7, for an average of 6.5.
    EXPECT_EQ(units.BaseX(), (alphabet / 26 + 1) / 2);
    EXPECT_EQ(units.BaseY(), metrics.height());
    EXPECT_EQ(units.X(4), units.BaseX());
    EXPECT_EQ(units.Y(8), units.BaseY());
    // Four horizontal units make one BaseX and eight vertical ones one BaseY, so 40 wide is 10
    // BaseX and 16 high is 2 BaseY.
    EXPECT_EQ(units.Rect(4, 8, 40, 16),
              QRect(units.BaseX(), units.BaseY(), 10 * units.BaseX(), 2 * units.BaseY()));
}

TEST(DialogTemplate, BuildsEachControlWhereTheTemplatePutsIt) {
    const DialogTemplate layout{
        900,
        200,
        100,
        {
            {1, ControlKind::PushButton, "OK", 10, 80, 50, 14, true},
            {kNoId, ControlKind::GroupBox, "组", 4, 4, 190, 70},
            {1003, ControlKind::Static, "", 20, 20, 60, 8, false, "设备名称"},
            {1013, ControlKind::Trackbar, "", 20, 40, 100, 17},
            {1002, ControlKind::ListView, "", 120, 20, 60, 40},
        }};
    QWidget dialog;
    BuildDialog(&dialog, layout);
    const DialogUnits units(DialogFont());
    EXPECT_EQ(dialog.size(), QSize(units.X(200), units.Y(100)));

    auto* ok = Control<QPushButton>(&dialog, 1);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_EQ(ok->geometry(), units.Rect(10, 80, 50, 14));
    // The last field of the OK entry hides it. The dialog is never shown, so isVisible would be
    // false for every control; isHidden tells the hidden one apart.
    EXPECT_TRUE(ok->isHidden());

    auto* group = Control<QGroupBox>(&dialog, kNoId);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "组");
    EXPECT_FALSE(group->isHidden());

    auto* label = Control<QLabel>(&dialog, 1003);
    ASSERT_NE(label, nullptr);
    // Assistive technology reads a label by what it shows, and is told what it is for.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Description), "设备名称");
    // The text changes after the interface was obtained, so a name copied when the dialog was
    // built would fail here.
    label->setText("Lumo One");
    EXPECT_EQ(read->text(QAccessible::Name), "Lumo One") << "the name follows the text";
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(ok);
    ok->setText("完成升级");
    EXPECT_EQ(button->text(QAccessible::Name), "完成升级");
    EXPECT_NE(Control<QSlider>(&dialog, 1013), nullptr);
    EXPECT_NE(Control<QTreeWidget>(&dialog, 1002), nullptr);
    EXPECT_EQ(FindControl(&dialog, 4242), nullptr);
    // The lookup gives null for an unknown id and also for a known id of another widget type.
    EXPECT_EQ(Control<QSlider>(&dialog, 1), nullptr) << "wrong kind";
}

}  // namespace
}  // namespace lumo::ui
