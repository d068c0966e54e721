#pragma once

#include <memory>

#include "client/client_dlg.h"

namespace lumo {

namespace platform {
class SingleInstanceLock;
}

inline constexpr const char* kClientMutexName = "Lumo_Setting_Mutex";

// The client's whole run: one copy per user, then the main window until it closes.
class CLumo_ClientApp {
  public:
    CLumo_ClientApp();
    ~CLumo_ClientApp();

    // Runs the client. Always false: the process ends when it returns. A second copy
    // returns at once, without a window, while the first one runs.
    bool InitInstance(int& argc, char** argv, ClientOptions options = {});

  private:
    std::unique_ptr<platform::SingleInstanceLock> instanceLock_;
};

}  // namespace lumo
