// Every text the client shows fits its control in each of its three languages: font metrics
// against the control's rectangle, with the dialog font the window uses.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdlib>

#include "client/client_dlg.h"
#include "client/pages/lumo_wifi_confirm_dialog.h"
#include "client/pages/page_dialog.h"
#include "client/pages/wifi_setting_page.h"
#include "device_link/wifi_networks.h"
#include "ui/translation.h"

namespace lumo {
namespace {

using platform::TextLanguage;

// What does not fit among `window`'s visible controls, one line each.
std::vector<std::string> Misfits(QWidget& window) {
    std::vector<std::string> misfits;
    // Collects instead of failing at once, so that one run reports every text that is too large.
    // The numbers are widths, except for word-wrapped labels, where they are heights.
    const auto note = [&misfits](const QWidget* control, const QString& text, int needs, int has) {
        misfits.push_back(QStringLiteral("%1 \"%2\": needs %3 px, has %4")
                              .arg(QString::fromLatin1(control->metaObject()->className()), text)
                              .arg(needs)
                              .arg(has)
                              .toStdString());
    };
    for (QWidget* control : window.findChildren<QWidget*>()) {
        // isVisibleTo leaves out the controls on pages of unselected tabs, so a caller has to
        // select each tab and call this again to cover the whole window.
        if (!control->isVisibleTo(&window)) continue;
        const QFontMetrics metrics(control->font());
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            // The style's contents rectangle leaves out the frame and its margins. Measured
            // against the button's full width, a caption that runs into the border would pass.
            const QRect contents =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            const int needs = metrics.horizontalAdvance(button->text());
            if (needs > contents.width()) note(button, button->text(), needs, contents.width());
        } else if (auto* label = qobject_cast<QLabel*>(control)) {
            if (label->text().isEmpty()) continue;
            if (label->wordWrap()) {
                const QRect needs = metrics.boundingRect(QRect(0, 0, label->width(), 100000),
                                                         Qt::TextWordWrap, label->text());
                if (needs.height() > label->height())
                    note(label, label->text(), needs.height(), label->height());
            } else {
                // Without word wrap the text breaks only at its own line breaks. Each line is
                // measured alone, since together their widths would add up to more than is needed.
                for (const QString& line : label->text().split(QLatin1Char('\n'))) {
                    const int needs = metrics.horizontalAdvance(line);
                    if (needs > label->width()) note(label, line, needs, label->width());
                }
            }
        } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
            const int needs = metrics.horizontalAdvance(group->title());
            if (needs > group->width()) note(group, group->title(), needs, group->width());
        } else if (auto* tabs = qobject_cast<QTabBar*>(control)) {
            for (int i = 0; i < tabs->count(); ++i) {
                const int needs = metrics.horizontalAdvance(tabs->tabText(i));
                if (needs > tabs->tabRect(i).width())
                    note(tabs, tabs->tabText(i), needs, tabs->tabRect(i).width());
            }
        } else if (auto* tree = qobject_cast<QTreeWidget*>(control)) {
            // Headers and every cell, with the margins the header and the items keep.
            const int margin = 2 * tree->style()->pixelMetric(QStyle::PM_HeaderMargin) + 2;
            for (int column = 0; column < tree->columnCount(); ++column) {
                const QString header = tree->headerItem()->text(column);
                const int width = tree->header()->sectionSize(column);
                // With a header margin of 4 the allowance is 2 * 4 + 2 = 10 px, so a 72 px text
                // needs 82 px and is reported for a column of 80.
                const int needs = metrics.horizontalAdvance(header) + margin;
                if (needs > width) note(tree, header, needs, width);
                for (int row = 0; row < tree->topLevelItemCount(); ++row) {
                    const QString cell = tree->topLevelItem(row)->text(column);
                    // The network's own name and capabilities come from the headset and are
                    // elided as they come; the words of the client's own are what must fit.
                    if (column == 0 || column == 3) continue;
                    const int cellNeeds = metrics.horizontalAdvance(cell) + margin;
                    if (cellNeeds > width) note(tree, cell, cellNeeds, width);
                }
            }
        }
    }
    return misfits;
}

// The Wi-Fi list with a row of every word the client writes into it.
void FillNetworkList(QTreeWidget& list) {
    // Starts from an empty list, so rows already there do not mix with the six made below.
    list.clear();
    // Two states times three signal levels give six rows. Saved and connected change together,
    // which is enough because every cell is measured by itself. Column 3 stays empty, as Misfits
    // skips it along with column 0.
    for (const bool yes : {true, false}) {
        for (const int level : {-50, -70, -95}) {
            auto* row = new QTreeWidgetItem(&list);
            row->setText(0, QStringLiteral("Lumo-Office"));
            row->setText(1, CWifiSettingPage::ScreenText(yes ? CWifiSettingPage::kSaved
                                                             : CWifiSettingPage::kNotSaved));
            row->setText(2, CWifiSettingPage::ScreenText(yes ? CWifiSettingPage::kConnected
                                                             : CWifiSettingPage::kNotConnected));
            row->setText(4, CWifiSettingPage::ScreenText(SignalText(level)));
        }
    }
}

class TextFitTest : public ::testing::TestWithParam<TextLanguage> {
  protected:
    // The translation is in place before the test body builds its window, so the controls get
    // their texts in the language under test.
    void SetUp() override { ui::InstallTranslations(GetParam(), QStringLiteral("lumo_client")); }
    // The installed translation belongs to the whole program, so Simplified Chinese is put back
    // for tests that run later and compare Chinese texts.
    void TearDown() override {
        ui::InstallTranslations(TextLanguage::SimplifiedChinese, QStringLiteral("lumo_client"));
    }
};

// Shows each tab in turn, because only visible controls are measured, and then the password
// dialog, which is a window of its own.
TEST_P(TextFitTest, EveryTextOfEveryPageAndDialogFits) {
    CLumo_ClientDlg dlg;
    dlg.show();
    for (int tab = 0; tab < CLumo_ClientDlg::kTabCount; ++tab) {
        dlg.TabControl()->setCurrentIndex(tab);
        // With no headset the list has no rows, and only its headers would be measured.
        if (tab == 0) FillNetworkList(*dlg.PageByTab(0)->findChild<QTreeWidget*>());
        // Lets pending layout and show events run, so that the rectangles measured are the final
        // ones.
        QApplication::processEvents();
        for (const std::string& misfit : Misfits(dlg))
            ADD_FAILURE() << "tab " << tab << ": " << misfit;
    }
    CLumoWifiConfirmDialog password(&dlg);
    password.show();
    QApplication::processEvents();
    for (const std::string& misfit : Misfits(password)) ADD_FAILURE() << "password: " << misfit;
}

// The check finds a text that does not fit.
TEST(TextFit, FindsATextTooLongForItsButton) {
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("A caption far too long for this"), &window);
    // The same caption is tried at two widths: its 31 characters cannot fit into 40 px but do fit
    // into 400. The button is the window's only child, so the count must be exactly 1 and then 0.
    button->setGeometry(0, 0, 40, 20);
    window.show();
    EXPECT_EQ(Misfits(window).size(), 1u);
    button->setGeometry(0, 0, 400, 20);
    EXPECT_TRUE(Misfits(window).empty());
}

// The function at the end names the tests by language; without it they would be numbered 0 to 2.
INSTANTIATE_TEST_SUITE_P(Languages, TextFitTest,
                         ::testing::Values(TextLanguage::SimplifiedChinese,
                                           TextLanguage::TraditionalChinese, TextLanguage::English),
                         [](const ::testing::TestParamInfo<TextLanguage>& param) {
                             // Whatever is not one of the two Chinese values is named English. A
                             // language added to the list needs its own branch, because the names
                             // within a suite must be unique.
                             return std::string(param.param == TextLanguage::SimplifiedChinese
                                                    ? "SimplifiedChinese"
                                                : param.param == TextLanguage::TraditionalChinese
                                                    ? "TraditionalChinese"
                                                    : "English");
                         });

}  // namespace
}  // namespace lumo

namespace lumo {
namespace {

// Pictures of every tab of a window not connected, in the language installed.
std::vector<QImage> TabPictures() {
    // Builds a new window on each call, so the pictures show the translation installed at that
    // moment and not texts set earlier.
    CLumo_ClientDlg dlg;
    dlg.show();
    std::vector<QImage> pictures;
    for (int tab = 0; tab < CLumo_ClientDlg::kTabCount; ++tab) {
        dlg.TabControl()->setCurrentIndex(tab);
        // The page change has to be processed before the grab, or the picture could show the
        // window before its layout settled.
        QApplication::processEvents();
        pictures.push_back(dlg.grab().toImage());
    }
    return pictures;
}

// Where the user's language is Simplified Chinese, or one the client does not speak, the
// window is the one it always was, pixel for pixel.
TEST(TextFit, TheWindowAsDesignedIsUnchangedWhereItsLanguageIsChosen) {
    // Taken before the first InstallTranslations call of this test, as the reference for every
    // later comparison.
    const std::vector<QImage> designed = TabPictures();  // no translation installed
    const char* saved = std::getenv("LANG");
    // Copied because setenv may invalidate the text getenv returned. Below, `saved` is used only
    // to tell whether LANG was set at all.
    const std::string before = saved != nullptr ? saved : "";
    // Covers no language, Simplified Chinese and a language without a translation. LANGUAGE,
    // LC_ALL and LC_MESSAGES take precedence over LANG by convention, so they are removed to let
    // LANG decide.
    for (const char* lang : {"C.UTF-8", "zh_CN.UTF-8", "de_DE.UTF-8"}) {
        SCOPED_TRACE(lang);
        ::setenv("LANG", lang, 1);
        ::unsetenv("LANGUAGE");
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ui::InstallTranslations(platform::UserTextLanguage(), QStringLiteral("lumo_client"));
        const std::vector<QImage> shown = TabPictures();
        // Both lists are indexed by the same tab number below, so a difference in length has to
        // end the test here.
        ASSERT_EQ(shown.size(), designed.size());
        for (size_t tab = 0; tab < shown.size(); ++tab)
            EXPECT_TRUE(shown[tab] == designed[tab]) << "tab " << tab << " differs";
    }
    // English is not the window as designed: the comparison can see a change.
    ::setenv("LANG", "en_US.UTF-8", 1);
    // One tab is enough for this counter-check: if English gave the same picture as the reference,
    // the equal results above would prove nothing.
    ui::InstallTranslations(platform::UserTextLanguage(), QStringLiteral("lumo_client"));
    EXPECT_FALSE(TabPictures()[0] == designed[0]);
    // Puts the language back for the tests that follow in the same program.
    ui::InstallTranslations(platform::TextLanguage::SimplifiedChinese,
                            QStringLiteral("lumo_client"));
    // An unset LANG and an empty one are different states, so LANG is removed again if it was not
    // set before.
    if (saved != nullptr) {
        ::setenv("LANG", before.c_str(), 1);
    } else {
        ::unsetenv("LANG");
    }
}

}  // namespace
}  // namespace lumo
