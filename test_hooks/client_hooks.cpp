/*
 * Hooks environment-driven demo runs into the client: once InstallClientHooks has registered a
 * ClientHooks, ClientWindowReady starts a tour, a delayed screenshot or both, depending on which
 * variables are set.
 */
#include "test_hooks/client_hooks.h"

#include <QTimer>

#include "client/client_dlg.h"
#include "platform/process.h"
#include "test_hooks/demo_tour.h"
#include "test_hooks/window_picture.h"

namespace lumo::test_hooks {

void ClientHooks::ClientWindowReady(QDialog& window) {
    auto* dlg = dynamic_cast<CLumo_ClientDlg*>(&window);
    if (dlg == nullptr) return;
    const QString tour = qEnvironmentVariable("LUMO_DEMO_TOUR");
    // The tour makes itself a child of the window, which deletes it.
    if (!tour.isEmpty()) new DemoTour(*dlg, tour);
    // For the demo on machines without a display.
    const QString screenshot = qEnvironmentVariable("LUMO_SCREENSHOT_TO");
    if (!screenshot.isEmpty()) {
        // With dlg as context, the callback is dropped if the window is destroyed first.
        QTimer::singleShot(1500, dlg, [dlg, screenshot] {
            PictureWithCaption(*dlg).save(screenshot);
            dlg->reject();
        });
    }
}

void InstallClientHooks() {
    ui::InstallRunHooks(std::make_unique<ClientHooks>());
    platform::PassTestSettingsToChildren(kStandInSettings);
}

void WindowAccess::ShowState(CLumo_ClientDlg& dlg, const ConnectionState& state, bool notify) {
    dlg.Render(state, notify);
}

}  // namespace lumo::test_hooks
