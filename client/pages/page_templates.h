#pragma once

#include "ui/dialog_template.h"

namespace lumo {

// Control ids of the client's dialogs.
namespace ids {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;
// Main window (template 102).
inline constexpr int kTabControl = 1000;
// Wi-Fi page (template 129).
inline constexpr int kNetworkList = 1002;
inline constexpr int kWifiRefresh = 1003;
inline constexpr int kWifiSwitch = 1025;
// System update page (template 131).
inline constexpr int kFlashUpdate = 1004;
inline constexpr int kOtaUpdate = 1005;
// About page (template 132).
inline constexpr int kSystemVersion = 1027;
inline constexpr int kDeviceName = 1028;
inline constexpr int kSdkVersion = 1029;
inline constexpr int kAboutRefresh = 1003;
// Sound, time and language page (template 133).
inline constexpr int kVolumeRead = 1008;
inline constexpr int kVolumeWrite = 1009;
inline constexpr int kClockRefresh = 1010;
inline constexpr int kClockSync = 1011;
inline constexpr int kLanguageRefresh = 1012;
inline constexpr int kVolumeSlider = 1013;
inline constexpr int kClockText = 1032;
inline constexpr int kLanguageText = 1033;
// Password dialog (template 140) and the forget menu (141).
inline constexpr int kPasswordEdit = 1023;
inline constexpr int kForgetNetworkCommand = 32778;
// App install page (template 137).
inline constexpr int kPackagePath = 1019;
inline constexpr int kInstall = 1020;
}  // namespace ids

const ui::DialogTemplate& MainWindowTemplate();      // 102
const ui::DialogTemplate& WifiPageTemplate();        // 129
const ui::DialogTemplate& SysUpdatePageTemplate();   // 131
const ui::DialogTemplate& AboutPageTemplate();       // 132
const ui::DialogTemplate& VolumePageTemplate();      // 133
const ui::DialogTemplate& ApkInstallPageTemplate();  // 137
const ui::DialogTemplate& PasswordDialogTemplate();  // 140, caption "密码输入框"

}  // namespace lumo
