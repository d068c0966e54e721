#include <cstdlib>

#include "ota_updater/ota_update_app.h"

int main(int argc, char** argv) {
    lumo::CLumo_UpdateClient_OTAApp theApp;
    theApp.InitInstance(argc, argv);
    if (theApp.LeftThreadsRunning()) std::_Exit(0);
    return 0;
}
