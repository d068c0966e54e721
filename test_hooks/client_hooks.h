#pragma once

#include "device_link/connection_core.h"
#include "test_hooks/environment_hooks.h"

namespace lumo {

class CLumo_ClientDlg;

namespace test_hooks {

// The client's run hooks: the environment's, and for the client's window
//   LUMO_DEMO_TOUR=<folder>    the demo's tour of the window (DemoTour);
//   LUMO_DEMO_APK=<file>       the package the tour installs;
//   LUMO_SCREENSHOT_TO=<file>  a picture of the window after 1.5 s, then the window closes.
class ClientHooks : public EnvironmentHooks {
  public:
    void ClientWindowReady(QDialog& window) override;
};

void InstallClientHooks();

// What the screenshots show without a headset to put the window in each state: the window
// renders `state` as if its connection had published it.
class WindowAccess {
  public:
    static void ShowState(CLumo_ClientDlg& dlg, const ConnectionState& state, bool notify);
};

}  // namespace test_hooks
}  // namespace lumo
