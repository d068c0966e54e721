/*
 * Builds single pages over a fake host, with neither the main window nor a headset, and checks how
 * their controls follow the connection. State comes in two ways: from the host while the page is
 * built, and from OnConnectionChanged afterwards. The last tests cover choosing a package file,
 * first with a replaced file picker and then with a real Qt dialog, to see both the filter text
 * and what it lets through.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSlider>
#include <QTreeWidget>
#include <fstream>

#include "client/pages/apk_instal_page.h"
#include "client/pages/page_templates.h"
#include "client/pages/sys_update_setting_page.h"
#include "client/pages/volume_page.h"
#include "client/pages/wifi_setting_page.h"
#include "tests/support/fake_page_host.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/browse_edit.h"
#include "ui/dialog_template.h"

namespace lumo {
namespace {

using FakeHost = test::FakePageHost;

// The id must belong to a control on the page, because the result of the lookup is used without a
// check.
bool Enabled(const QWidget* page, int id) {
    return ui::FindControl(page, id)->isEnabled();
}

TEST(Pages, ConnectionChangesEnableWhatEachPageNeedsTheHeadsetFor) {
    FakeHost host;
    CVolumePage volume(host, nullptr);
    CApkInstalPage install(host, nullptr);
    CSysUpdateSettingPage update(host, nullptr);
    struct Row {
        const QWidget* page;
        int id;
    };
    const Row followers[] = {{&volume, ids::kVolumeSlider}, {&volume, ids::kClockRefresh},
                             {&volume, ids::kClockSync},    {&install, ids::kPackagePath},
                             {&install, ids::kInstall},     {&update, ids::kOtaUpdate}};
    // The second false matters: it shows that losing the connection disables the controls again,
    // not just that they begin disabled.
    for (bool connected : {false, true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        volume.OnConnectionChanged(connected);
        install.OnConnectionChanged(connected);
        update.OnConnectionChanged(connected);
        for (const Row& row : followers) EXPECT_EQ(Enabled(row.page, row.id), connected) << row.id;
        EXPECT_TRUE(Enabled(&update, ids::kFlashUpdate)) << "the flash update is never disabled";
    }
}

// No connection change is sent here. Each page takes its state from host.connected as it is built,
// so the flag has to be set before the second page is made.
TEST(Pages, TheOtaButtonStartsEnabledOnlyWhenConnected) {
    FakeHost host;
    CSysUpdateSettingPage notConnected(host, nullptr);
    EXPECT_FALSE(Enabled(&notConnected, ids::kOtaUpdate));
    host.connected = true;
    CSysUpdateSettingPage connected(host, nullptr);
    EXPECT_TRUE(Enabled(&connected, ids::kOtaUpdate));
}

TEST(Pages, WifiPageFollowsTheConnectionAndTheSwitch) {
    FakeHost host;
    CWifiSettingPage wifi(host, nullptr);
    auto* list = ui::Control<QTreeWidget>(&wifi, ids::kNetworkList);
    // The switch is a slider with two positions, 0 for off and 1 for on.
    auto* slider = ui::Control<QSlider>(&wifi, ids::kWifiSwitch);
    const QStringList headers = {"名称", "是否保存", "连接状态", "加密方式", "信号强度"};
    const int widths[] = {180, 80, 80, 130, 60};
    ASSERT_EQ(list->columnCount(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(list->headerItem()->text(i), headers[i]);
        EXPECT_EQ(list->columnWidth(i), widths[i]);
    }
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 1);
    EXPECT_EQ(slider->value(), 0);

    // After set-up: switch enabled, list and refresh disabled.
    EXPECT_TRUE(slider->isEnabled());
    EXPECT_FALSE(list->isEnabled());
    EXPECT_FALSE(Enabled(&wifi, ids::kWifiRefresh));

    wifi.OnConnectionChanged(true);  // switch off: refresh stays as it was
    EXPECT_TRUE(slider->isEnabled());
    EXPECT_FALSE(Enabled(&wifi, ids::kWifiRefresh));
    EXPECT_FALSE(list->isEnabled());

    wifi.OnConnectionChanged(false);
    // setValue works on a disabled slider too, since disabling blocks only the user's input.
    // Refresh needs both conditions: connected with the value 0 left it disabled above, connected
    // with the value 1 enables it below.
    slider->setValue(1);
    wifi.OnConnectionChanged(true);  // switch on: refresh enabled, the list still waits
    EXPECT_TRUE(Enabled(&wifi, ids::kWifiRefresh));
    EXPECT_FALSE(list->isEnabled());

    // Enabled by hand because nothing so far has done it. Otherwise the check after the disconnect
    // would pass on a list that had been disabled all along.
    list->setEnabled(true);
    wifi.OnConnectionChanged(false);
    EXPECT_FALSE(slider->isEnabled());
    EXPECT_FALSE(list->isEnabled());
    EXPECT_FALSE(Enabled(&wifi, ids::kWifiRefresh));
}

TEST(Pages, PackagePathBrowsesForApkFiles) {
    FakeHost host;
    CApkInstalPage install(host, nullptr);
    auto* path = ui::Control<ui::BrowseEdit>(&install, ids::kPackagePath);
    ASSERT_NE(path, nullptr);
    QString offered;
    // The replacement answers at once, so no dialog opens and waits for a user. It holds a
    // reference to the local `offered`, so it must be removed before the test ends.
    ui::BrowseEdit::SetFilePickerForTesting([&](QWidget*, const QString& filter) {
        offered = filter;
        return QStringLiteral("/home/user/apps/game.apk");
    });
    path->BrowseButton()->click();
    ui::BrowseEdit::SetFilePickerForTesting(nullptr);
    // Qt reads the patterns from the last parentheses of each entry and separates entries with
    // ";;". The pattern for all files becomes "*", because "*.*" would demand a dot in the name.
    EXPECT_EQ(offered, "Apk Files(*.apk) (*.apk);;All Files (*.*) (*)");
    EXPECT_EQ(path->Text(), "/home/user/apps/game.apk");
    EXPECT_EQ(ui::Control<QPushButton>(&install, ids::kInstall)->text(), "安装");
}

// What the file dialog lists under each of the page's filters, read off a real dialog.
TEST(Pages, TheFileDialogReadsEachFilterAsWindowsDoes) {
    // One file matches the first filter, one does not, and README has no dot, so it would be
    // missing from the second list if "*.*" were taken literally.
    test::TempDir folder;
    for (const char* name : {"game.apk", "README", "notes.txt"})
        std::ofstream(folder.Path() / name) << name;
    QFileDialog dialog(nullptr, QString(), QString::fromStdString(folder.Path().string()));
    // The combo box and the list are looked up by the object names of Qt's own dialog, and a
    // native dialog does not have them.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // The string holds pairs of label and pattern separated by bars and closed by two, so these
    // two pairs must give two entries in the combo box.
    ui::BrowseEdit::ConfigureFileDialog(
        dialog, ui::BrowseEdit::QtFilter("Apk Files(*.apk)|*.apk|All Files (*.*)|*.*||"));
    auto* combo = dialog.findChild<QComboBox*>("fileTypeCombo");
    auto* list = dialog.findChild<QListView*>("listView");
    ASSERT_NE(combo, nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(combo->count(), 2);
    // Reads the names below the folder the view shows, not from the top of the model. Sorting
    // makes the result independent of the view's order; it goes by character code, so README comes
    // before game.apk, as in the expected lists.
    auto listed = [&] {
        QStringList names;
        for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
            names << list->model()->index(row, 0, list->rootIndex()).data().toString();
        }
        names.sort();
        return names;
    };
    struct Case {
        int filter;
        const char* shown;
        QStringList names;
    };
    const Case cases[] = {
        {0, "Apk Files(*.apk)", {"game.apk"}},
        {1, "All Files (*.*)", {"README", "game.apk", "notes.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        dialog.selectNameFilter(dialog.nameFilters()[c.filter]);
        EXPECT_EQ(combo->currentText(), c.shown) << "each entry reads as written";
        // The dialog's model reads the folder in the background, so the names may appear only some
        // time after the filter is chosen.
        EXPECT_TRUE(test::WaitUntil([&] { return listed() == c.names; }))
            << listed().join(", ").toStdString();
    }
}

}  // namespace
}  // namespace lumo
