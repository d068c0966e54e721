#pragma once

#include "ui/dialog_template.h"

namespace lumo::updater_ui {

// Control ids of the updater windows.
inline constexpr int kProgressBar = 1000;
inline constexpr int kStatusLine = 1001;
inline constexpr int kToolOutput = 1002;  // the flash updater's only
inline constexpr int kOkButton = 1;
inline constexpr int kCancelButton = 2;

// Template 102 of the flash updater and of the OTA updater.
const ui::DialogTemplate& FlashUpdateTemplate();
const ui::DialogTemplate& OtaUpdateTemplate();

}  // namespace lumo::updater_ui
