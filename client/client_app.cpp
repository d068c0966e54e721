#include "client/client_app.h"

#include <QApplication>
#include <QTimer>
#include <cstdlib>

#include "platform/single_instance.h"
#include "ui/app_icon.h"
#include "ui/dialog_template.h"
#include "client/demo_tour.h"
#include "ui/message_box.h"
#include "ui/unattended.h"
#include "ui/window_picture.h"

namespace lumo {

CLumo_ClientApp::CLumo_ClientApp() = default;
CLumo_ClientApp::~CLumo_ClientApp() = default;

bool CLumo_ClientApp::InitInstance(int& argc, char** argv, ClientOptions options) {
    platform::SingleInstanceLock::Outcome outcome;
    instanceLock_ = platform::SingleInstanceLock::Acquire(kClientMutexName, outcome);
    if (outcome == platform::SingleInstanceLock::Outcome::HeldElsewhere) return false;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumo_Client"));
    QApplication::setWindowIcon(ui::ApplicationIcon());
    QApplication::setFont(ui::DialogFont());
    ui::InstallStandardTexts(QLocale::system());

    // Ctrl-C or a session's end closes the window as its close box does.
    ui::CloseWindowsOnTerminationSignals(app);
    CLumo_ClientDlg dlg(std::move(options));
    const QString tour = ui::TestHook("LUMO_DEMO_TOUR");
    if (!tour.isEmpty()) new DemoTour(dlg, tour);

    // For the demo on machines without a display: write a picture of the window and close.
    const QString screenshot = ui::TestHook("LUMO_SCREENSHOT_TO");
    if (!screenshot.isEmpty()) {
        QTimer::singleShot(1500, &dlg, [&dlg, screenshot] {
            ui::PictureWithCaption(dlg).save(screenshot);
            dlg.reject();
        });
    }

    dlg.exec();
    // Workers that still wait for the window must not wait for it any longer; a headset
    // being prepared is prepared to the end before the window object goes.
    dlg.StopDeviceWatcher();
    return false;
}

}  // namespace lumo
