#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

namespace lumo {

class CLumo_ClientDlg;

namespace test_hooks {

// The client's part of the demo without a display (LUMO_DEMO_TOUR=<folder>): once the headset is
// connected, shows every tab and pictures it, installs the package named by LUMO_DEMO_APK, starts
// the OTA updater and then the flash updater from the system update tab (their questions are
// answered through LUMO_UI_ANSWERS), and closes the window. Each picture's path is printed.
class DemoTour : public QObject {
  public:
    DemoTour(CLumo_ClientDlg& dlg, QString folder);

  private:
    void Next();
    void After(int ms, std::function<void()> step);
    void Save(const QString& name);

    CLumo_ClientDlg& dlg_;
    QString folder_;
    std::vector<std::function<void()>> steps_;
    size_t next_ = 0;
    QElapsedTimer waitingSince_;
    bool waitPictured_ = false;
};

// What a user does first to see the headset's data on the first two tabs: switches Wi-Fi on
// with the keyboard (its list follows), and asks for the headset's clock.
void SwitchWifiOn(CLumo_ClientDlg& dlg);
void ReadTheClock(CLumo_ClientDlg& dlg);
// The name of the picture of tab `tab` ("client-0-wifi.png").
QString TabPictureName(int tab);

}  // namespace test_hooks
}  // namespace lumo
