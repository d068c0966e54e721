// The client's language changes what it shows, never what it sends: the Wi-Fi, sound, install
// and about pages do the same things under each language, and the headset and adb receive the
// same bytes.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "client/pages/about_page.h"
#include "client/pages/apk_instal_page.h"
#include "client/pages/page_templates.h"
#include "client/pages/volume_page.h"
#include "client/pages/wifi_setting_page.h"
#include "tests/client/page_test_support.h"
#include "tests/support/fake_tool.h"
#include "tests/support/temp_dir.h"
#include "ui/browse_edit.h"
#include "ui/translation.h"

namespace lumo {
namespace {

using platform::TextLanguage;

// Everything each page sent, as it went on the wire (the headset's requests; adb's arguments).
std::vector<std::string> WhatThePagesSend(TextLanguage language) {
    ui::InstallTranslations(language, QStringLiteral("lumo_client"));
    std::vector<std::string> sent;
    const auto take = [&sent](const std::vector<std::string>& wire) {
        sent.insert(sent.end(), wire.begin(), wire.end());
    };
    {
        // The list, a double-click on a saved network (joined without a password, as its row
        // says it is saved and not connected), then forgetting it from its row.
        test::PageFixture<CWifiSettingPage> wifi;
        test::MessageBoxRecorder boxes;
        wifi.page->show();
        wifi.page->StartRefresh();
        EXPECT_TRUE(wifi.WaitForWorkers());
        auto* list = ui::Control<QTreeWidget>(wifi.page.get(), ids::kNetworkList);
        const auto rowOf = [list](const char* ssid) {
            const QList<QTreeWidgetItem*> found =
                list->findItems(QString::fromUtf8(ssid), Qt::MatchExactly, 0);
            return found.isEmpty() ? nullptr : found.front();
        };
        QTreeWidgetItem* home = rowOf("HomeNet-5G");
        EXPECT_NE(home, nullptr);
        if (home != nullptr) {
            list->setCurrentItem(home);
            wifi.page->OnNetworkDoubleClicked(home);
            EXPECT_TRUE(wifi.WaitForWorkers());
        }
        if (QTreeWidgetItem* again = rowOf("HomeNet-5G")) {
            list->setCurrentItem(again);
            wifi.page->OnForgetNetwork();
            EXPECT_TRUE(wifi.WaitForWorkers());
        }
        wifi.page->SetWifiPower(false);
        EXPECT_TRUE(wifi.WaitForWorkers());
        take(wifi.headset.Requests());
    }
    {
        test::PageFixture<CVolumePage> sound;
        test::MessageBoxRecorder boxes;
        sound.page->ReadVolume();
        sound.page->WriteVolume();
        sound.page->ReadDeviceTime();
        EXPECT_TRUE(sound.WaitForWorkers());
        take(sound.headset.Requests());
    }
    {
        test::PageFixture<CAboutPage> about;
        about.page->QuerySystemInfo();
        EXPECT_TRUE(about.WaitForWorkers());
        take(about.headset.Requests());
    }
    {
        test::FakeAdbFolder folder("Lumo Companion");
        test::FakePageHost host;
        host.appDirectory = folder.AppDirectory();
        host.adb = AdbBridge(folder.AppDirectory());
        host.connected = true;
        test::MessageBoxRecorder boxes;
        CApkInstalPage install(host, nullptr);
        ui::Control<ui::BrowseEdit>(&install, ids::kPackagePath)
            ->SetText(QStringLiteral("/tmp/game.apk"));
        QTest::mouseClick(ui::Control<QPushButton>(&install, ids::kInstall), Qt::LeftButton);
        EXPECT_TRUE(test::WaitUntil([&] { return install.RunningWorkers() == 0; }));
        for (const test::FakeRun& run : folder.Runs()) {
            std::string line;
            for (const std::string& argument : run.args) line += argument + '\n';
            sent.push_back(line);
        }
    }
    ui::InstallTranslations(TextLanguage::SimplifiedChinese, QStringLiteral("lumo_client"));
    return sent;
}

TEST(TranslatedClient, SendsTheSameBytesInEveryLanguage) {
    const std::vector<std::string> simplified = WhatThePagesSend(TextLanguage::SimplifiedChinese);
    // Join (1037) and forget (1038) were reached: the rows were read right.
    const auto has = [&simplified](const char* piece) {
        return std::any_of(simplified.begin(), simplified.end(), [piece](const std::string& wire) {
            return wire.find(piece) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("\"id\" : 1037")) << "no join was sent";
    EXPECT_TRUE(has("\"id\" : 1038")) << "no forget was sent";
    EXPECT_TRUE(has("install"));
    for (const TextLanguage language : {TextLanguage::TraditionalChinese, TextLanguage::English}) {
        SCOPED_TRACE(static_cast<int>(language));
        EXPECT_EQ(WhatThePagesSend(language), simplified);
    }
}

}  // namespace
}  // namespace lumo
