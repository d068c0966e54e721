// lumo-screenshots: renders the client's main window with each tab selected to PNG files,
// offscreen, for the README and for looking at the layout without a display.
#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <cstdio>

#include "client/client_dlg.h"
#include "client/pages/about_page.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/app_icon.h"
#include "ui/dialog_template.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lumo-screenshots OUTPUT_DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setFont(lumo::ui::DialogFont());
    QApplication::setWindowIcon(lumo::ui::ApplicationIcon());
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) return 1;

    // A simulated headset fills the about page so that it shows what a user would see.
    lumo::sim::HeadsetSimulator headset;
    if (!headset.Start()) return 1;
    lumo::ClientOptions options;
    options.channel.port = headset.Port();

    lumo::CLumo_ClientDlg dlg(options);
    dlg.show();
    dlg.AboutPage()->QuerySystemInfo();
    const char* names[lumo::CLumo_ClientDlg::kTabCount] = {"wifi", "other-settings", "app-install",
                                                          "system-update", "about"};
    int failures = 0;
    for (int tab = 0; tab < lumo::CLumo_ClientDlg::kTabCount; ++tab) {
        dlg.TabControl()->setCurrentIndex(tab);
        QApplication::processEvents();
        const QString file = out.filePath(QStringLiteral("client-%1-%2.png").arg(tab).arg(names[tab]));
        if (!dlg.grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
    }
    return failures == 0 ? 0 : 1;
}
