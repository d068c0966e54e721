#include <cstdlib>

#include "ota_updater/ota_update_app.h"
#if defined(LUMO_TEST_HOOKS)
#include "test_hooks/environment_hooks.h"
#endif

int main(int argc, char** argv) {
#if defined(LUMO_TEST_HOOKS)
    lumo::test_hooks::InstallEnvironmentHooks();
#endif
    lumo::CLumo_UpdateClient_OTAApp theApp;
    theApp.InitInstance(argc, argv);
    // 0 only when the package's script was started: the client then looks for the headset's
    // new version.
    const int status = theApp.ExitStatus();
    if (theApp.LeftThreadsRunning()) std::_Exit(status);
    return status;
}
