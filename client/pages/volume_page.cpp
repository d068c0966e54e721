#include "client/pages/volume_page.h"

#include <QSlider>

#include "client/pages/page_templates.h"

namespace lumo {

CVolumePage::CVolumePage(PageHost& host, QWidget* parent)
    : CPageDialog(VolumePageTemplate(), host, parent) {
    auto* slider = Item<QSlider>(ids::kVolumeSlider);
    slider->setRange(0, 15);
    slider->setPageStep(1);
}

void CVolumePage::OnConnectionChanged(bool connected) {
    for (int id : {ids::kVolumeSlider, ids::kClockRefresh, ids::kClockSync}) {
        Item(id)->setEnabled(connected);
    }
}

}  // namespace lumo
