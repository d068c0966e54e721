// lumo-screenshots: renders the client's main window to PNG files, offscreen, for the
// README and for looking at the layout without a display: once not connected, then with
// each tab selected while connected to a simulated headset. Each picture gets a caption
// bar with the window title, which offscreen windows have no frame to show.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <cstdio>

#include "client/client_dlg.h"
#include "client/pages/page_dialog.h"
#include "client/pages/page_templates.h"
#include "tools/headset_sim/headset_simulator.h"
#include "ui/app_icon.h"
#include "ui/dialog_template.h"
#include "ui/window_picture.h"

namespace {

bool Save(QWidget& window, const QDir& out, const QString& name) {
    QApplication::processEvents();
    const QString file = out.filePath(name);
    if (!lumo::ui::PictureWithCaption(window).save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// Does what a user would to see the headset's data: switches Wi-Fi on (the list follows)
// and reads the clock; the other tabs ask the headset when they are shown.
void FillFromHeadset(lumo::CLumo_ClientDlg& dlg) {
    lumo::CPageDialog* wifi = dlg.PageByTab(0);
    auto* wifiSwitch = lumo::ui::Control<QSlider>(wifi, lumo::ids::kWifiSwitch);
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_Right, Qt::NoModifier);
        QApplication::sendEvent(wifiSwitch, &key);
    }
    const QDeadlineTimer deadline(10000);
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    } while ((wifi->RunningWorkers() > 0 ||
              !lumo::ui::FindControl(wifi, lumo::ids::kNetworkList)->isEnabled()) &&
             !deadline.hasExpired());
    lumo::ui::Control<QPushButton>(dlg.PageByTab(1), lumo::ids::kClockRefresh)->click();
}

}  // namespace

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

    lumo::sim::HeadsetSimulator headset;
    if (!headset.Start()) return 1;
    lumo::ClientOptions options;
    options.channel.port = headset.Port();

    lumo::CLumo_ClientDlg dlg(options);
    dlg.show();
    int failures = 0;
    if (!Save(dlg, out, QStringLiteral("client-not-connected.png"))) ++failures;

    // What an arrival ends with once adb has prepared the headset.
    dlg.SetConnectionState(true);
    FillFromHeadset(dlg);
    const char* names[lumo::CLumo_ClientDlg::kTabCount] = {"wifi", "other-settings", "app-install",
                                                          "system-update", "about"};
    for (int tab = 0; tab < lumo::CLumo_ClientDlg::kTabCount; ++tab) {
        dlg.TabControl()->setCurrentIndex(tab);
        if (!Save(dlg, out, QStringLiteral("client-%1-%2.png").arg(tab).arg(names[tab]))) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
