// Test entry for programs that use widgets: one offscreen QApplication for the whole run.
#include <QApplication>
#include <gtest/gtest.h>

#include "ui/dialog_template.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setFont(lumo::ui::DialogFont());
    return RUN_ALL_TESTS();
}
