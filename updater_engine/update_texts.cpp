/*
 * Supplies the updaters' visible texts in two Chinese scripts and English. InitUpdateTexts has to
 * run first: it picks the language and fills gTable, an array of row pointers indexed by TextKey.
 * UpdateText then takes the row of a key and the column of the language, and FormatText puts
 * arguments into the result. The table and the language are shared by the whole process without a
 * lock.
 */
#include "updater_engine/update_texts.h"

#include <array>
#include <cstdio>
#include <vector>

#include "platform/system_language.h"

namespace lumo::updater {
namespace {

using Row = std::array<const char*, 3>;

// The key travels with its row, so the order of kShared need not follow the enum. The three texts
// must stand in the column order that platform::ColumnOf indexes.
struct Entry {
    TextKey key;
    Row texts;
};

// Entries both programs share, in table order; AppTitle and the one program-specific entry
// are added by InitUpdateTexts.
const Entry kShared[] = {
    {TextKey::EmptyText, {"", "", ""}},
    {TextKey::UpdateWord, {"升级", "升級", "Update"}},
    {TextKey::NoServerConfig,
     {"没有找到升级配置文件UpdateServerConfig.ini", "沒有找到升級配置文件UpdateServerConfig.ini",
      "Connot find update config file UpdateServerConfig.ini"}},
    {TextKey::ServerConnectFailed,
     {"连接升级服务器失败", "連接升級服務器失敗", "Connect to update server failed"}},
    {TextKey::AlreadyRunning,
     {"升级程序已经在运行中！", "升級程序已經在運行中", "Auto update program is already running."}},
    {TextKey::AskUpdateNow,
     {"当前有更新版本的软件可用，是否立即升级？", "當前有更新版本的軟件可用，是否立即升級？",
      "There is a newer version available. Do you want to update right now?"}},
    {TextKey::BackgroundMode, {"后台执行升级", "後臺執行升級", "Run updating in background mode"}},
    {TextKey::ReadyToStart,
     {"升级准备就绪。", "升級準備就緒",
      "Update is ready. Please press \"Start update\" button to update."}},
    {TextKey::ManifestOpenFailed,
     {"打开升级配置文件失败，无法执行升级！", "打開升級配置文件失敗，無法執行升級！",
      "Fail to open update config file. Update is canceled."}},
    {TextKey::DownloadingFile, {"正在下载文件 %s", "正在下載文件 %s", "Downloading file %s"}},
    {TextKey::DownloadProgress, {"下载进度: ", "下載進度: ", "Downloading progress: "}},
    {TextKey::TotalProgress,
     {"升级总进度 %d / %d", "升級總進度 %d / %d", "Total progress %d / %d"}},
    {TextKey::DownloadFailed,
     {"下载文件 %s 失败！", "下載文件 %s 失敗！", "Fail in downloading file %s!"}},
    {TextKey::VerifyFailed,
     {"校验文件 %s 失败！", "校驗文件 %s 失敗！", "Fail in verifying file %s!"}},
    {TextKey::PlaceFailed,
     {"更新文件 %s 失败！", "更新文件 %s 失敗！", "Fail in updating file %s!"}},
    {TextKey::UpdateFailed, {"升级失败！", "升級失敗！", "Fail in updating!"}},
    {TextKey::UpdateFinished, {"升级完毕！", "升級完畢！", "Update finished!"}},
    {TextKey::OtherText, {"其他", "其他", "Other"}},
    {TextKey::StartButton, {"开始升级", "開始升級", "Start update"}},
    {TextKey::CancelButton, {"取消升级", "取消升級", "Cancel"}},
    {TextKey::FinishButton, {"完成升级", "完成升級", "Success update"}},
    {TextKey::BtnOk, {"确定(&O)", "確定(&O)", "&OK"}},
    {TextKey::BtnCancel, {"取消(&C)", "取消(&C)", "&Cancel"}},
    {TextKey::BtnAbort, {"跳出(&A)", "跳出(&A)", "&Abort"}},
    {TextKey::BtnIgnore, {"忽略(&I)", "忽略(&I)", "&Ignore"}},
    {TextKey::BtnRetry, {"重试(&R)", "重試(&R)", "&Retry"}},
    {TextKey::BtnContinue, {"继续(&C)", "繼續(&C)", "&Continue"}},
    {TextKey::BtnYes, {"是(&Y)", "是(&Y)", "&Yes"}},
    {TextKey::BtnNo, {"否(&N)", "否(&N)", "&No"}},
    {TextKey::BtnClose, {"关闭", "關閉", "Close"}},
    {TextKey::BtnApply, {"应用(&A)", "應用(&A)", "&Apply"}},
    {TextKey::ErrorTitle, {"错误", "錯誤", "Error"}},
    {TextKey::ErrorFormat, {"错误：%s", "錯誤：%s", "Error: %s"}},
};

// gTable stores the addresses of this row and the ones below, so they must live as long as the
// program, which namespace scope gives them.
constexpr Row kFlashTitle = {"Lumo UpdateClient", "Lumo UpdateClient", "Lumo UpdateClient"};
constexpr Row kOtaTitle = {"Lumo_OTAUpdateClient", "Lumo_OTAUpdateClient", "Lumo_OTAUpdateClient"};
constexpr Row kNoUpdate = {"无可用更新", "無可用更新", "No update available"};
constexpr Row kUpToDate = {"当前是最新版本", "當前是最新版本",
                           "Current version is same as the server"};

// Written once by InitUpdateTexts before other threads exist, read-only afterwards.
std::array<const Row*, kTextKeyCount> gTable{};
// Until InitUpdateTexts runs, CurrentLanguage reports English, yet UpdateText returns "" because
// the table is still empty.
platform::TextLanguage gLanguage = platform::TextLanguage::English;

// Formats twice: the first pass only measures, the second writes. "Downloading file %s" with
// "a.bin" measures 22, so the buffer gets 23 bytes for the terminator and the string takes 22. An
// empty result and a formatting error both return "". The format comes from the table at run time,
// so its placeholders must match the types and number of args.
std::string Format(const char* format, const auto&... args) {
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), format, args...);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

void InitUpdateTexts(UpdaterProgram program, uint16_t languageId) {
    gLanguage = platform::TextLanguageOf(languageId);
    // Without this, a second call for the other program would leave the first one's NoUpdate or
    // UpToDate row in place.
    gTable.fill(nullptr);
    for (const Entry& entry : kShared) gTable[static_cast<size_t>(entry.key)] = &entry.texts;
    const bool flash = program == UpdaterProgram::Flash;
    gTable[static_cast<size_t>(TextKey::AppTitle)] = flash ? &kFlashTitle : &kOtaTitle;
    // Just one of the two keys gets a row: HasText(NoUpdate) holds for the flash updater,
    // HasText(UpToDate) for the other.
    gTable[static_cast<size_t>(flash ? TextKey::NoUpdate : TextKey::UpToDate)] =
        flash ? &kNoUpdate : &kUpToDate;
}

void InitUpdateTexts(UpdaterProgram program) {
    InitUpdateTexts(program, platform::GetSystemDefaultLangID());
}

platform::TextLanguage CurrentLanguage() {
    return gLanguage;
}

// Tells whether a row exists, not whether its text is non-empty: EmptyText has a row of empty
// strings and gives true. The key indexes the array unchecked, so it must be below kTextKeyCount.
bool HasText(TextKey key) {
    return gTable[static_cast<size_t>(key)] != nullptr;
}

// Never returns null, so the result can go straight to Format; it points to a string literal and
// needs no freeing.
const char* UpdateText(TextKey key) {
    const Row* row = gTable[static_cast<size_t>(key)];
    return row != nullptr ? (*row)[platform::ColumnOf(gLanguage)] : "";
}

// For keys whose text holds one %s in every language, such as VerifyFailed.
std::string FormatText(TextKey key, const std::string& argument) {
    return Format(UpdateText(key), argument.c_str());
}

// Fits TotalProgress, whose rows hold two %d: 2 and 5 give "Total progress 2 / 5" in English.
std::string FormatText(TextKey key, int first, int second) {
    return Format(UpdateText(key), first, second);
}

}  // namespace lumo::updater
