#pragma once

#include <cstdlib>

namespace lumo::test {

// The settings the stand-in programs read from the environment, and where Lumo looks for
// adb's server. The tests change them while other threads run (umockdev's among them), and
// those threads read the environment: a name added later makes the C library grow the
// environment's table under their feet. So every name exists from the start (DeclareFakeSettings,
// before any thread), and "not set" is an empty value (ClearSetting), which the stand-ins and
// Lumo read as absent.
inline constexpr const char* kFakeSettings[] = {"LUMO_FAKE_LOG",
                                                "LUMO_FAKE_BEHAVIOUR",
                                                "LUMO_FAKE_OUTPUT",
                                                "LUMO_FAKE_EXIT",
                                                "LUMO_FAKE_GATE",
                                                "LUMO_FAKE_BURSTS",
                                                "LUMO_FAKE_FLOOD",
                                                "LUMO_FAKE_FLOOD_TEXT",
                                                "LUMO_FAKE_PROBE",
                                                "LUMO_FAKE_DEVICES",
                                                "LUMO_FAKE_DEVICES_OUTPUT",
                                                "LUMO_FAKE_DEVICES_EXIT",
                                                "LUMO_FAKE_FORWARD_OUTPUT",
                                                "LUMO_FAKE_FORWARD_EXIT",
                                                "LUMO_FAKE_INSTALL_OUTPUT",
                                                "LUMO_FAKE_PORTS",
                                                "LUMO_FAKE_WLAN",
                                                "LUMO_FAKE_TCP",
                                                "LUMO_FAKE_PAIR",
                                                "LUMO_FAKE_PAIR_CODE",
                                                "ANDROID_ADB_SERVER_PORT",
                                                "ANDROID_ADB_SERVER_ADDRESS",
                                                "ADB_SERVER_SOCKET"};

inline void ClearSetting(const char* name) {
    ::setenv(name, "", 1);
}

inline void DeclareFakeSettings() {
    for (const char* name : kFakeSettings) ::setenv(name, "", 0);
}

}  // namespace lumo::test
