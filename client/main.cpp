#include "client/client_app.h"

int main(int argc, char** argv) {
    lumo::CLumo_ClientApp theApp;
    theApp.InitInstance(argc, argv);
    return 0;
}
