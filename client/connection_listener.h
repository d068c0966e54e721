#pragma once

namespace lumo {

// Told by the main window whenever the client's connection to the headset comes or goes.
// May be called from the USB watcher's thread through the GUI-thread hop.
class CConnectionListener {
  public:
    virtual ~CConnectionListener() = default;
    virtual void OnConnectionChanged(bool connected) = 0;
};

}  // namespace lumo
