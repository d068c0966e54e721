#pragma once

#include <QString>

#include "client/pages/page_dialog.h"

namespace lumo {

// The "关于" tab: device name, system version and SDK version of the headset, read with
// one request each time the tab is shown while connected. Keeps the last system version
// for the OTA update.
class CAboutPage : public CPageDialog {
    Q_OBJECT
  public:
    CAboutPage(PageHost& host, QWidget* parent);

    // Asks the headset and, for an accepted reply, shows and stores what it says.
    void QuerySystemInfo();
    // The stored system version; asks the headset first when none is stored. May be empty.
    QString GetSystemVersion();
    // The system version last read, without asking the headset.
    const QString& StoredSystemVersion() const { return systemVersion_; }

    // The page shows the last reply whether or not the headset is still there.
    // Shown while the headset comes (back): it asks at once.
    void OnConnectionChanged(bool connected) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QString systemVersion_;
};

}  // namespace lumo
