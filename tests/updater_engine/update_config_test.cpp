/*
 * Checks how a manifest's text becomes the list of files to fetch with its totals, and how the
 * server configuration yields each updater's address. The manifests are parsed from strings; the
 * configuration is read from a temporary folder.
 */
#include "updater_engine/update_config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumo::updater {
namespace {

using Sections = std::vector<std::string>;

UpdateManifest Manifest(const std::string& text) {
    return UpdateManifest(IniFile::Parse(text));
}

TEST(UpdateManifest, ChoosesTheLanguageSectionByIdThenDefault) {
    // 2052 has a section of its own, 1028 is present but empty, and 1041 is not listed, so the
    // last two take Default. File sections are named from the chosen section, "File" and a number
    // from 1: "English" with FileCount=2 gives EnglishFile1 and EnglishFile2.
    const UpdateManifest manifest = Manifest(
        "[LANGUAGE]\n2052=SChinese\n1028=\nDefault=English\n"
        "[SChinese]\nFileCount=1\n[SChineseFile1]\nSize=5\n"
        "[English]\nFileCount=2\n[EnglishFile1]\nSize=7\n[EnglishFile2]\nSize=9\n");
    EXPECT_EQ(manifest.LanguageSection(2052), "SChinese");
    EXPECT_EQ(manifest.LanguageSection(1028), "English") << "an empty value falls back";
    EXPECT_EQ(manifest.LanguageSection(1041), "English");
    EXPECT_EQ(manifest.FlashFiles(2052).sections, Sections{"SChineseFile1"});
    EXPECT_EQ(manifest.FlashFiles(1033).sections, (Sections{"EnglishFile1", "EnglishFile2"}));

    const UpdateManifest onlyDefault = Manifest("[LANGUAGE]\nDefault=Any\n[Any]\nFileCount=1\n");
    for (uint16_t id : {2052, 1028, 1033, 1031}) EXPECT_EQ(onlyDefault.LanguageSection(id), "Any");

    const UpdateManifest none = Manifest("[COMMON]\nFileCount=0\n");
    EXPECT_EQ(none.LanguageSection(2052), "");
    EXPECT_TRUE(none.FlashFiles(2052).sections.empty());
}

TEST(UpdateManifest, ListsCommonThenLanguageFilesWithTheirTotals) {
    const UpdateManifest manifest = Manifest(
        "[COMMON]\nFileCount=2\n"
        "[CommonFile1]\nName=image.zip\nURL=http://h/image.zip\nSize=4000000000\nHash=ab\n"
        "[CommonFile2]\nName=tool\nSize=300000000\n"
        "[LANGUAGE]\nDefault=EN\n[EN]\nFileCount=1\n[ENFile1]\nName=en.pak\nSize=5\n"
        "DestPath= <INSTDIR> \nSubcatalog=lang\\\n");
    const auto files = manifest.FlashFiles(1033);
    EXPECT_EQ(files.sections, (Sections{"CommonFile1", "CommonFile2", "ENFile1"}));
    EXPECT_EQ(files.totals.files, 3u);
    // 4,300,000,005 in 32 bits.
    EXPECT_EQ(files.totals.bytes, static_cast<uint32_t>(4300000005ull));

    const ManifestFile file = manifest.File("ENFile1");
    EXPECT_EQ(file.name, "en.pak");
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.destPath, "<INSTDIR>") << "values are trimmed as read";
    EXPECT_EQ(file.subcatalog, "lang\\");
    EXPECT_EQ(manifest.File("Nowhere").name, "");

    const auto ota = Manifest(
        "[UPDATE]\nVersion=1.4.3\n[1.4.2-1.4.3]\nName=ota.zip\nSize=10\n"
        "[LANGUAGE]\nDefault=EN\n[EN]\nFileCount=1\n[ENFile1]\nSize=5\n");
    EXPECT_EQ(ota.OfferedVersion(), "1.4.3");
    // The version section comes first and counts as one file, then the language files follow: 10 +
    // 5 = 15 bytes.
    const auto otaFiles = ota.OtaFiles("1.4.2-1.4.3", 2052);
    EXPECT_EQ(otaFiles.sections, (Sections{"1.4.2-1.4.3", "ENFile1"}));
    EXPECT_EQ(otaFiles.totals.files, 2u);
    EXPECT_EQ(otaFiles.totals.bytes, 15u);
}

TEST(UpdateManifest, MissingCountsAddNothingAndMissingSectionsEndTheList) {
    const UpdateManifest noCounts = Manifest(
        "[COMMON]\n[CommonFile1]\nSize=5\n[LANGUAGE]\nDefault=EN\n[EN]\n[ENFile1]\nSize=7\n");
    // The file sections exist, but without FileCount they are neither listed nor added to the
    // bytes.
    EXPECT_TRUE(noCounts.FlashFiles(1033).sections.empty());
    EXPECT_EQ(noCounts.FlashFiles(1033).totals.bytes, 0u);

    // A count far beyond the sections present: everything announced, the list ends at the
    // first missing section (where the update would stop).
    const UpdateManifest huge = Manifest(
        "[COMMON]\nFileCount=4000000000\n[CommonFile1]\nSize=5\n[CommonFile3]\nSize=7\n"
        "[LANGUAGE]\nDefault=EN\n[EN]\nFileCount=1\n[ENFile1]\nSize=9\n");
    const auto files = huge.FlashFiles(1033);
    // CommonFile2 is missing but still listed, as the place where the list ends; neither
    // CommonFile3 nor the language file follows it.
    EXPECT_EQ(files.sections, (Sections{"CommonFile1", "CommonFile2"}));
    EXPECT_EQ(files.totals.files, 4000000001u);
    // The totals go further than the list: 4,000,000,000 + 1 files, and 5 + 7 + 9 bytes, which
    // includes CommonFile3 and ENFile1. Adding up the listed sections would give only 5.
    EXPECT_EQ(files.totals.bytes, 21u);

    const auto ota = Manifest("[UPDATE]\nVersion=2.0.0\n").OtaFiles("1.0.0-2.0.0", 2052);
    // The section asked for is listed even though the manifest lacks it, as one file of 0 bytes.
    EXPECT_EQ(ota.sections, Sections{"1.0.0-2.0.0"});
    EXPECT_EQ(ota.totals.files, 1u);
    EXPECT_EQ(ota.totals.bytes, 0u);
}

TEST(UpdateServerConfig, EachUpdaterReadsItsOwnSection) {
    test::TempDir dir;
    // Made before the file exists and not made again, so the later checks pass only if the file is
    // looked up when asked and not once at construction.
    UpdateServerConfig config(dir.Dir());
    EXPECT_FALSE(config.Exists());
    EXPECT_EQ(config.FlashManifestUrl(), "");
    test::WriteFile(dir.Path() / "UpdateServerConfig.ini",
                    "[URL]\nURL=http://u.test/UpdateConfig.ini\n"
                    "[URLOTA]\nURL=\"http://u.test/UpdateConfig_OTA.ini\"\n");
    EXPECT_TRUE(config.Exists());
    EXPECT_EQ(config.FlashManifestUrl(), "http://u.test/UpdateConfig.ini");
    EXPECT_EQ(config.OtaManifestUrl(), "http://u.test/UpdateConfig_OTA.ini");
}

}  // namespace
}  // namespace lumo::updater
