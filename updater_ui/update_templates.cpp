/*
 * Describes the two updater windows' layouts as constant tables. Each table is built on the first
 * call of its function and lives until the program ends, so callers may keep the returned
 * reference. The ids in the entries are what the window code later looks its controls up by.
 */
#include "updater_ui/update_templates.h"

namespace lumo::updater_ui {

using ui::ControlKind;

const ui::DialogTemplate& FlashUpdateTemplate() {
    static const ui::DialogTemplate layout{
        102,
        359,
        87,
        {
            {kStatusLine, ControlKind::Static, "", 7, 11, 345, 13, false, "状态"},
            {kProgressBar, ControlKind::Progress, "", 7, 29, 345, 14, false, "进度"},
            {kToolOutput, ControlKind::MultiLineEdit, "", 7, 29, 345, 51, true, "刷机程序输出"},
            {kCancelButton, ControlKind::PushButton, "Cancel", 126, 60, 90, 19},
            {kOkButton, ControlKind::DefaultPushButton, "OK", 55, 66, 50, 14, true, nullptr, true},
        }};
    return layout;
}

// Has no kToolOutput entry, so code shared by both windows may rely only on the other four ids.
const ui::DialogTemplate& OtaUpdateTemplate() {
    static const ui::DialogTemplate layout{
        102,
        321,
        106,
        {
            {kStatusLine, ControlKind::Static, "", 7, 10, 307, 9, false, "状态"},
            {kProgressBar, ControlKind::Progress, "", 7, 34, 307, 14, false, "进度"},
            {kCancelButton, ControlKind::PushButton, "Cancel", 92, 60, 136, 25, true},
            {kOkButton, ControlKind::DefaultPushButton, "OK", 209, 85, 50, 14, true},
        }};
    return layout;
}

}  // namespace lumo::updater_ui
