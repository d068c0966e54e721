/*
 * Checks the updater's text table through its public calls: InitUpdateTexts picks a program and a
 * language identifier, and the lookups that follow take only a key. The choice is state shared by
 * the whole process, so each check first calls InitUpdateTexts and a later call replaces the
 * earlier choice. The cases cover the language mapping, the filling in of arguments, and the
 * entries in which the two programs differ.
 */
#include "updater_engine/update_texts.h"

#include <gtest/gtest.h>

namespace lumo::updater {
namespace {

TEST(UpdateTexts, LanguageFollowsTheSystemLanguageIdentifier) {
    using platform::TextLanguage;
    const std::pair<uint16_t, TextLanguage> cases[] = {
        {2052, TextLanguage::SimplifiedChinese},
        {4100, TextLanguage::SimplifiedChinese},
        {1028, TextLanguage::TraditionalChinese},
        {3076, TextLanguage::TraditionalChinese},
        {5124, TextLanguage::TraditionalChinese},
        {1033, TextLanguage::English},
        {1041, TextLanguage::English},
        {1031, TextLanguage::English},
        {1042, TextLanguage::English},
        {0, TextLanguage::English},
    };
    // Identifiers outside the five Chinese rows, 0 included, fall back to English.
    for (const auto& [id, language] : cases) {
        InitUpdateTexts(UpdaterProgram::Flash, id);
        EXPECT_EQ(CurrentLanguage(), language) << id;
    }
}

TEST(UpdateTexts, FormatsTheFileNameIntoEachLanguage) {
    const std::pair<uint16_t, const char*> cases[] = {
        {2052, "下载文件 image.zip 失败！"},
        {1028, "下載文件 image.zip 失敗！"},
        {1033, "Fail in downloading file image.zip!"},
    };
    for (const auto& [id, expected] : cases) {
        InitUpdateTexts(UpdaterProgram::Flash, id);
        EXPECT_EQ(FormatText(TextKey::DownloadFailed, "image.zip"), expected);
    }
    InitUpdateTexts(UpdaterProgram::Ota, 1033);
    // Arguments fill the text in the order given: 2, then 5.
    EXPECT_EQ(FormatText(TextKey::TotalProgress, 2, 5), "Total progress 2 / 5");
    EXPECT_STREQ(UpdateText(TextKey::ReadyToStart),
                 "Update is ready. Please press \"Start update\" button to update.");
    EXPECT_STREQ(UpdateText(TextKey::NoServerConfig),
                 "Connot find update config file UpdateServerConfig.ini");
    InitUpdateTexts(UpdaterProgram::Ota, 1028);
    EXPECT_STREQ(UpdateText(TextKey::AlreadyRunning), "升級程序已經在運行中");
    EXPECT_STREQ(UpdateText(TextKey::DownloadProgress), "下載進度: ");
}

TEST(UpdateTexts, EachProgramHoldsItsOwnTitleAndItsOwnDifferingEntry) {
    struct Case {
        UpdaterProgram program;
        const char* title;
        // The two rows swap these keys: what one program holds, the other lacks.
        TextKey own;
        TextKey other;
        const char* ownText;
    };
    const Case cases[] = {
        {UpdaterProgram::Flash, "Lumo UpdateClient", TextKey::NoUpdate, TextKey::UpToDate,
         "无可用更新"},
        {UpdaterProgram::Ota, "Lumo_OTAUpdateClient", TextKey::UpToDate, TextKey::NoUpdate,
         "当前是最新版本"},
    };
    for (const Case& c : cases) {
        for (uint16_t id : {2052, 1028, 1033}) {
            InitUpdateTexts(c.program, id);
            EXPECT_STREQ(UpdateText(TextKey::AppTitle), c.title);
        }
        // The loop above ends on 1033, so Chinese must be selected again before ownText is
        // compared.
        InitUpdateTexts(c.program, 2052);
        EXPECT_TRUE(HasText(c.own));
        EXPECT_FALSE(HasText(c.other));
        EXPECT_STREQ(UpdateText(c.own), c.ownText);
        // A missing entry reads as an empty string, not null; EXPECT_STREQ tells the two apart.
        EXPECT_STREQ(UpdateText(c.other), "");
        int held = 0;
        // Each held key adds 1, and the keys are taken to run from 0 without gaps.
        for (int key = 0; key < kTextKeyCount; ++key) held += HasText(static_cast<TextKey>(key));
        // A new text held by both programs raises this to 36.
        EXPECT_EQ(held, 35);
    }
}

}  // namespace
}  // namespace lumo::updater
