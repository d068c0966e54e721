// Test entry for programs that use widgets: one offscreen QApplication for the whole run.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "test_hooks/environment_hooks.h"
#include "tests/support/fake_settings.h"
#include "tests/support/temp_dir.h"
#include "ui/dialog_template.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    lumo::test::DeclareFakeSettings();
    // The user's own configuration (headsets remembered on Wi-Fi) is not the tests' business:
    // each run starts from an empty one, and leaves the user's as it was.
    const lumo::test::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    // Windows under test trace as the programs do in test builds (LUMO_UI_TRACE).
    lumo::test_hooks::InstallEnvironmentHooks();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setFont(lumo::ui::DialogFont());
    return RUN_ALL_TESTS();
}
