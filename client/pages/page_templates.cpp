/*
 * Describes the main window, the settings pages and the password dialog as data from which
 * ui::BuildDialog creates the controls. Each function builds its layout on the first call and
 * returns the same object from then on, so the reference stays valid and callers share it.
 * QT_TRANSLATE_NOOP only marks a text for extraction and leaves it untranslated in the table, so a
 * cached layout is not tied to one language. The context written in the macro must equal kContext,
 * or the lookup misses the extracted entry.
 */
#include "client/pages/page_templates.h"

#include <QtGlobal>

namespace lumo {

namespace {

// The translation context of every page's texts.
constexpr const char* kContext = "PageTemplates";

}  // namespace

using ui::ControlKind;
using ui::kNoId;

// The four numbers after a control's text are left, top, width and height. The tab control shows
// this: 7 + 457 = 464 and 7 + 289 = 296, which leaves a margin of 7 inside the 471 by 303 window
// on the right and bottom, as on the left and top. A control with an empty text carries a trailing
// string instead, here "Settings".
const ui::DialogTemplate& MainWindowTemplate() {
    static const ui::DialogTemplate layout{
        102,
        471,
        303,
        {
            {ids::kOk, ControlKind::DefaultPushButton, "OK", 209, 282, 50, 14, true},
            {ids::kCancel, ControlKind::PushButton, "Cancel", 414, 282, 50, 14, true},
            {ids::kTabControl, ControlKind::TabControl, "", 7, 7, 457, 289, false, "Settings"},
        },
        kContext};
    return layout;
}

// The list takes the left side up to 7 + 364 = 371, and the switch and refresh button share the
// column to its right. The switch is a trackbar from 399 to 428, between the "关" caption that ends
// at 394 and the "开" caption that starts at 438; moving or widening it means checking both
// captions.
const ui::DialogTemplate& WifiPageTemplate() {
    static const ui::DialogTemplate layout{
        129,
        468,
        276,
        {
            {ids::kNetworkList, ControlKind::ListView, "", 7, 7, 364, 262, false, "Wi-Fi networks"},
            {ids::kWifiRefresh, ControlKind::PushButton, QT_TRANSLATE_NOOP("PageTemplates", "刷新"),
             391, 33, 50, 24},
            {ids::kWifiSwitch, ControlKind::Trackbar, "", 399, 7, 29, 18, false, "Wi-Fi"},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "关"), 382, 11, 12, 8},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "开"), 438, 11, 9, 8},
            {ids::kOk, ControlKind::PushButton, "OK", 198, 255, 50, 14, true},
            {ids::kCancel, ControlKind::PushButton, "Cancel", 415, 255, 50, 14, true},
        },
        kContext};
    return layout;
}

// The two group boxes are 123 high: the first runs from 7 to 130 and the second from 141 to 264.
// The main window's tab control ends at 296, while OK and Cancel start at 352 here, which is what
// keeps them out of sight without a flag. Moving them up, or making the tab area taller, could
// bring them into view.
const ui::DialogTemplate& SysUpdatePageTemplate() {
    static const ui::DialogTemplate layout{
        131,
        463,
        373,
        {
            {kNoId, ControlKind::GroupBox,
             QT_TRANSLATE_NOOP("PageTemplates", "系统刷新(系统刷新会清除所有数据)"), 7, 7, 439,
             123},
            {ids::kFlashUpdate, ControlKind::PushButton,
             QT_TRANSLATE_NOOP("PageTemplates", "系统刷新"), 16, 22, 51, 30},
            {kNoId, ControlKind::Static,
             QT_TRANSLATE_NOOP("PageTemplates",
                               "请打开主机Fastboot模式(先关机,再按Update键+电源键,程序会自动运行)"),
             79, 33, 364, 8},
            {kNoId, ControlKind::GroupBox,
             QT_TRANSLATE_NOOP("PageTemplates", "OTA升级(不会影响用户数据)"), 7, 141, 439, 123},
            {ids::kOtaUpdate, ControlKind::PushButton,
             QT_TRANSLATE_NOOP("PageTemplates", "OTA升级"), 16, 159, 51, 30},
            // Below the area in which pages are shown, so never seen.
            {ids::kOk, ControlKind::DefaultPushButton, "OK", 370, 352, 50, 14},
            {ids::kCancel, ControlKind::PushButton, "Cancel", 406, 352, 50, 14},
        },
        kContext};
    return layout;
}

// Captions use kNoId because no code looks them up; the value labels and the refresh button have
// ids because CAboutPage finds them by id and type, so changing a kind here means changing the
// page too. Captions end at 56 + 56 = 112 and values start at 121, with 68 units for the text the
// headset returns.
const ui::DialogTemplate& AboutPageTemplate() {
    static const ui::DialogTemplate layout{
        132,
        471,
        276,
        {
            {ids::kOk, ControlKind::DefaultPushButton, "OK", 198, 255, 50, 14, true},
            {ids::kCancel, ControlKind::PushButton, "Cancel", 414, 255, 50, 14, true},
            {kNoId, ControlKind::GroupBox, QT_TRANSLATE_NOOP("PageTemplates", "系统信息:"), 7, 7,
             437, 262},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "设备名称:"), 56, 48,
             56, 8},
            {ids::kDeviceName, ControlKind::Static, "", 121, 49, 68, 8, false,
             QT_TRANSLATE_NOOP("PageTemplates", "设备名称")},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "系统版本:"), 56, 64,
             56, 8},
            {ids::kSystemVersion, ControlKind::Static, "", 121, 64, 68, 8, false,
             QT_TRANSLATE_NOOP("PageTemplates", "系统版本")},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "SDK版本:"), 56, 80, 56,
             8},
            {ids::kSdkVersion, ControlKind::Static, "", 121, 79, 68, 8, false,
             QT_TRANSLATE_NOOP("PageTemplates", "SDK版本")},
            {ids::kAboutRefresh, ControlKind::PushButton,
             QT_TRANSLATE_NOOP("PageTemplates", "刷新"), 381, 17, 57, 20, true},
        },
        kContext};
    return layout;
}

// The clock group runs from 137 to 267 and the language group from 180 to 268, so they cover
// nearly the same area. The entries of the language group all carry a true flag after their size,
// and those of the clock group do not; changing these flags or positions means looking at both
// groups together. kClockText has an id as well as a text, unlike the plain captions, so code can
// find it.
const ui::DialogTemplate& VolumePageTemplate() {
    static const ui::DialogTemplate layout{
        133,
        530,
        270,
        {
            {kNoId, ControlKind::GroupBox, QT_TRANSLATE_NOOP("PageTemplates", "音量范围(0 - 15):"),
             5, 4, 445, 126},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "小-"), 143, 69, 14, 8},
            {ids::kVolumeSlider, ControlKind::Trackbar, "", 160, 65, 100, 17, false,
             QT_TRANSLATE_NOOP("PageTemplates", "音量")},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "大+"), 264, 69, 15, 8},
            {ids::kVolumeRead, ControlKind::PushButton, QT_TRANSLATE_NOOP("PageTemplates", "刷新"),
             297, 66, 50, 14, true},
            {ids::kVolumeWrite, ControlKind::PushButton,
             QT_TRANSLATE_NOOP("PageTemplates", "设置声音"), 366, 66, 50, 14, true},
            {kNoId, ControlKind::GroupBox, QT_TRANSLATE_NOOP("PageTemplates", "系统时间:"), 5, 137,
             445, 130},
            {ids::kClockText, ControlKind::Static,
             QT_TRANSLATE_NOOP("PageTemplates", "当前设备系统时间:"), 49, 203, 228, 8},
            {ids::kClockRefresh, ControlKind::PushButton,
             QT_TRANSLATE_NOOP("PageTemplates", "刷新"), 298, 200, 50, 14},
            {ids::kClockSync, ControlKind::PushButton, QT_TRANSLATE_NOOP("PageTemplates", "同步"),
             367, 200, 50, 14},
            {kNoId, ControlKind::GroupBox, QT_TRANSLATE_NOOP("PageTemplates", "系统语言:"), 5, 180,
             445, 88, true},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "当前系统语言:"), 51,
             218, 57, 8, true},
            {ids::kLanguageRefresh, ControlKind::PushButton,
             QT_TRANSLATE_NOOP("PageTemplates", "刷新"), 224, 218, 50, 14, true},
            {ids::kLanguageText, ControlKind::Static, "", 121, 218, 29, 8, true,
             QT_TRANSLATE_NOOP("PageTemplates", "系统语言")},
            {ids::kOk, ControlKind::PushButton, "OK", 276, 256, 50, 14, true},
            {ids::kCancel, ControlKind::PushButton, "Cancel", 473, 256, 50, 14, true},
        },
        kContext};
    return layout;
}

// CApkInstalPage looks up kPackagePath as a ui::BrowseEdit and kInstall as a QPushButton, so their
// kinds must stay in step with that code. Both sit at top 118 with height 15 to form one row: the
// path ends at 67 + 258 = 325 and the button starts at 338.
const ui::DialogTemplate& ApkInstallPageTemplate() {
    static const ui::DialogTemplate layout{
        137,
        455,
        274,
        {
            {kNoId, ControlKind::GroupBox, QT_TRANSLATE_NOOP("PageTemplates", "Apk安装:"), 0, 7,
             448, 265},
            {kNoId, ControlKind::Static,
             QT_TRANSLATE_NOOP("PageTemplates",
                               "注意:所安装的apk文件名中不能包含中文或其它特殊字符."),
             16, 25, 324, 8},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "Apk文件目录:"), 69, 98,
             114, 8},
            {ids::kPackagePath, ControlKind::BrowseEdit, "", 67, 118, 258, 15, false,
             QT_TRANSLATE_NOOP("PageTemplates", "Apk文件目录")},
            {ids::kInstall, ControlKind::PushButton, QT_TRANSLATE_NOOP("PageTemplates", "安装"),
             338, 118, 40, 15},
            {ids::kOk, ControlKind::PushButton, "OK", 198, 258, 50, 14, true},
            {ids::kCancel, ControlKind::PushButton, "Cancel", 398, 258, 50, 14, true},
        },
        kContext};
    return layout;
}

// Used by CLumoWifiConfirmDialog, which finds the edit and both buttons by id, masks the edit and
// connects the buttons itself. The edit is centred: it starts at 47 and ends at 47 + 215 = 262,
// which leaves 47 of the 309 width on the right.
const ui::DialogTemplate& PasswordDialogTemplate() {
    static const ui::DialogTemplate layout{
        140,
        309,
        70,
        {
            {ids::kOk, ControlKind::DefaultPushButton, "OK", 67, 49, 50, 14},
            {ids::kCancel, ControlKind::PushButton, "Cancel", 192, 49, 50, 14},
            {ids::kPasswordEdit, ControlKind::Edit, "", 47, 26, 215, 14, false,
             QT_TRANSLATE_NOOP("PageTemplates", "密码")},
            {kNoId, ControlKind::Static, QT_TRANSLATE_NOOP("PageTemplates", "请输入密码:"), 7, 7,
             105, 8},
        },
        kContext};
    return layout;
}

}  // namespace lumo
