/*
 * Starts the client, installing test hooks first in test builds, and exits with 0 afterwards.
 */
#include "client/client_app.h"
#if defined(LUMO_TEST_HOOKS)
#include "test_hooks/client_hooks.h"
#endif

int main(int argc, char** argv) {
#if defined(LUMO_TEST_HOOKS)
    lumo::test_hooks::InstallClientHooks();
#endif
    lumo::CLumo_ClientApp theApp;
    theApp.InitInstance(argc, argv);
    return 0;
}
