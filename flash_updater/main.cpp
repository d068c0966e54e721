#include <cstdlib>

#include "flash_updater/flash_update_app.h"
#if defined(LUMO_TEST_HOOKS)
#include "test_hooks/environment_hooks.h"
#endif

int main(int argc, char** argv) {
#if defined(LUMO_TEST_HOOKS)
    lumo::test_hooks::InstallEnvironmentHooks();
#endif
    lumo::CLumo_UpdateClientApp theApp;
    theApp.InitInstance(argc, argv);
    // 0 only when a flash ran to its end: the client then looks for the headset's new version.
    const int status = theApp.ExitStatus();
    // A flashing tool may still be writing to a reader that nobody needs any longer: end
    // without running static destructors under its feet.
    if (theApp.LeftThreadsRunning()) std::_Exit(status);
    return status;
}
