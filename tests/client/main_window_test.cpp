/*
 * Checks the main window as it is built, with no headset connected: title, tabs, geometry, page
 * switching and the keys that close it. Pages are reached by tab position and identified by their
 * template number, which lets the tests compare the tab order with the order in which pages hear
 * of connection changes. Each test builds its own window, so no selection or dialog result carries
 * over.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "client/client_dlg.h"
#include "client/pages/about_page.h"
#include "client/pages/page_dialog.h"
#include "client/pages/page_templates.h"
#include "ui/dialog_template.h"

namespace lumo {
namespace {

TEST(MainWindow, StartsNotConnectedWithTheFiveTabsInOrder) {
    CLumo_ClientDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Lumo配置窗口 - 未连接");
    EXPECT_EQ(CLumo_ClientDlg::TitleFor(true), "Lumo配置窗口 - 已连接");
    EXPECT_FALSE(dlg.deviceConnected.load());

    QTabWidget* tabs = dlg.TabControl();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(ui::ControlId(tabs), 1000);
    const QStringList expected = {"WIFI", "其它设置", "应用安装", "系统升级", "关于"};
    const int templates[] = {129, 133, 137, 131, 132};
    ASSERT_EQ(tabs->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tabs->tabText(i), expected[i]);
        EXPECT_EQ(dlg.PageByTab(i)->TemplateId(), templates[i]);
    }
    EXPECT_EQ(tabs->currentIndex(), 0);

    // Told of connection changes in creation order: Wi-Fi, sound, update, install, about.
    const int listenerTemplates[] = {129, 133, 131, 137, 132};
    ASSERT_EQ(dlg.Listeners().size(), 5u);
    // The two orders differ in the middle: tab 2 holds template 137 and tab 3 holds 131, but the
    // listener at index 2 is 131 and the one at index 3 is 137.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(dynamic_cast<CPageDialog*>(dlg.Listeners()[i])->TemplateId(),
                  listenerTemplates[i]);
    }
}

TEST(MainWindow, HasAFixedSizeAndItsHiddenButtons) {
    CLumo_ClientDlg dlg;
    const ui::DialogUnits units(ui::DialogFont());
    // Sizes are given in dialog units and converted with the dialog font, so the expected pixels
    // follow the font. The tabs start at 7 and are 457 wide, which leaves 471 - 7 - 457 = 7 units
    // on the right as well.
    EXPECT_EQ(dlg.width(), units.X(471));
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
    EXPECT_EQ(dlg.TabControl()->geometry(), units.Rect(7, 7, 457, 289));
    // The connection's status line lies below the tabs, inside the window.
    const QRect status = dlg.StatusBar()->geometry();
    EXPECT_GT(status.top(), dlg.TabControl()->geometry().bottom());
    EXPECT_LE(status.bottom(), dlg.height());
    EXPECT_EQ(status.left(), dlg.TabControl()->geometry().left());
    // isHidden tells whether the control itself was hidden. isVisible would prove nothing here,
    // since it is false for every child of a window not yet shown.
    EXPECT_TRUE(ui::FindControl(&dlg, 1)->isHidden());
    EXPECT_TRUE(ui::FindControl(&dlg, 2)->isHidden());
    EXPECT_FALSE(dlg.windowIcon().isNull());
}

TEST(MainWindow, EachTabShowsOnlyItsOwnPage) {
    CLumo_ClientDlg dlg;
    // Without this isVisible would be false for every page, the selected one included.
    dlg.show();
    for (int selected = 0; selected < CLumo_ClientDlg::kTabCount; ++selected) {
        dlg.TabControl()->setCurrentIndex(selected);
        for (int i = 0; i < CLumo_ClientDlg::kTabCount; ++i) {
            EXPECT_EQ(dlg.PageByTab(i)->isVisible(), i == selected)
                << "tab " << selected << " page " << i;
        }
    }
}

TEST(MainWindow, EnterAndEscCloseFromTheTabStripButNotFromInsideAPage) {
    struct Case {
        Qt::Key key;
        bool fromTabStrip;
        bool closes;
        QDialog::DialogCode result;
    };
    // Result alone cannot tell all cases apart: Escape on the tab strip and both page rows end
    // with Rejected. There the window's visibility shows whether the key closed it.
    const Case cases[] = {
        {Qt::Key_Escape, true, true, QDialog::Rejected},
        {Qt::Key_Return, true, true, QDialog::Accepted},
        {Qt::Key_Enter, true, true, QDialog::Accepted},
        {Qt::Key_Escape, false, false, QDialog::Rejected},
        {Qt::Key_Return, false, false, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QTest::toString(c.key));
        SCOPED_TRACE(c.fromTabStrip ? "tab strip" : "page");
        // A new window for each case, since a key that closes the window would leave nothing for
        // the next case to act on.
        CLumo_ClientDlg dlg;
        dlg.show();
        dlg.setResult(QDialog::Rejected);
        // The control that gets the key sits on page 4, and only the selected tab's page is
        // visible.
        dlg.TabControl()->setCurrentIndex(4);
        // Inside a page the key reaches a control that does not use it, and goes up from there.
        QWidget* target = c.fromTabStrip ? static_cast<QWidget*>(dlg.TabControl()->tabBar())
                                         : ui::FindControl(dlg.PageByTab(4), 1028);
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, c.key);
        EXPECT_EQ(dlg.isVisible(), !c.closes);
        EXPECT_EQ(dlg.result(), c.result);
    }
}

}  // namespace
}  // namespace lumo
