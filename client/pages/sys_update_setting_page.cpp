#include "client/pages/sys_update_setting_page.h"

#include "client/pages/page_templates.h"

namespace lumo {

CSysUpdateSettingPage::CSysUpdateSettingPage(PageHost& host, QWidget* parent)
    : CPageDialog(SysUpdatePageTemplate(), host, parent) {
    Item(ids::kOtaUpdate)->setEnabled(host.IsDeviceConnected());
}

void CSysUpdateSettingPage::OnConnectionChanged(bool connected) {
    Item(ids::kOtaUpdate)->setEnabled(connected);
}

}  // namespace lumo
