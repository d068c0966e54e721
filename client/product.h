#pragma once

#include "device_link/device_channel.h"

namespace lumo {

// The captions of the client's message boxes, all in one place. Each box's caption is fixed
// by what it reports, and all four are kept as users and their documentation know them.

// The product name: the "%s" of the client's window titles and the caption of the main
// window's own message boxes (adb failures, the clock and sound confirmations).
inline constexpr const char* kProductName = "Lumo";
// Results of the Wi-Fi and install pages.
inline constexpr const char* kResultCaption = "LumoClient";
// Failures to reach the headset's service, and a missing adb; the channel shows its own boxes
// under it.
inline constexpr const char* kChannelCaption = device_link::kChannelMessageCaption;
// Everything else goes under the application's name (ui::DefaultCaption).

}  // namespace lumo
