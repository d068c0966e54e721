#include "client/client_app.h"

#include <QApplication>
#include <QTimer>
#include <cstdlib>

#include "platform/single_instance.h"
#include "platform/system_language.h"
#include "ui/app_icon.h"
#include "ui/dialog_template.h"
#include "ui/message_box.h"
#include "ui/run_hooks.h"
#include "ui/translation.h"
#include "ui/unattended.h"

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
    // The window's texts, and Qt's own, in the user's language among the three Lumo speaks.
    ui::InstallTranslations(platform::UserTextLanguage(), QStringLiteral("lumo_client"));

    // Ctrl-C or a session's end closes the window as its close box does.
    ui::CloseWindowsOnTerminationSignals(app);
    CLumo_ClientDlg dlg(std::move(options));
    ui::Hooks().ClientWindowReady(dlg);

    dlg.exec();
    // Workers that still wait for the window must not wait for it any longer; a headset
    // being prepared is prepared to the end before the window object goes.
    dlg.StopDeviceWatcher();
    return false;
}

}  // namespace lumo
