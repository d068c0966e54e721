#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "client/pages/page_dialog.h"

class QSlider;

namespace lumo {

// The headset's clock as the page shows it: whole seconds of `milliseconds` (since
// 1970-01-01 UTC, cut toward zero) in the PC's local time, "%Y-%m-%d %H:%M:%S". Nothing for
// a value the local-time conversion cannot take (not finite, out of range).
std::optional<QString> DeviceTimeText(double milliseconds);

// The PC's clock on the wire: milliseconds since 1970-01-01 UTC.
int64_t PcTimeMilliseconds();

// The "其它设置" tab: the headset's volume and clock (and a hidden language read-out).
class CVolumePage : public CPageDialog {
    Q_OBJECT
  public:
    CVolumePage(PageHost& host, QWidget* parent);

    void OnConnectionChanged(bool connected) override;

    void ReadVolume();
    void WriteVolume();
    void ReadDeviceTime();
    void SyncDeviceTime();
    void ReadLanguage();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QSlider* volumeSlider_;
};

}  // namespace lumo
