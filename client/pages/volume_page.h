#pragma once

#include "client/pages/page_dialog.h"

namespace lumo {

// The "其它设置" tab: the headset's volume and clock (and a hidden language read-out).
class CVolumePage : public CPageDialog {
    Q_OBJECT
public:
    CVolumePage(PageHost& host, QWidget* parent);

    void OnConnectionChanged(bool connected) override;
};

}  // namespace lumo
