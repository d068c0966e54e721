#include <cstdlib>

#include "flash_updater/flash_update_app.h"

int main(int argc, char** argv) {
    lumo::CLumo_UpdateClientApp theApp;
    theApp.InitInstance(argc, argv);
    // A flashing tool may still be writing to a reader that nobody needs any longer: end
    // without running static destructors under its feet.
    if (theApp.LeftThreadsRunning()) std::_Exit(0);
    return 0;
}
