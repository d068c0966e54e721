// Test entry for programs that use widgets: one offscreen QApplication for the whole run.
#include <gtest/gtest.h>

#include <QApplication>

#include "test_hooks/environment_hooks.h"
#include "ui/dialog_template.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Windows under test trace as the programs do in test builds (LUMO_UI_TRACE).
    lumo::test_hooks::InstallEnvironmentHooks();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setFont(lumo::ui::DialogFont());
    return RUN_ALL_TESTS();
}
