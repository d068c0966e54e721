#include "client/pages/wifi_setting_page.h"

#include <QHeaderView>
#include <QPushButton>
#include <QSlider>
#include <QTreeWidget>

#include "client/pages/page_templates.h"

namespace lumo {

CWifiSettingPage::CWifiSettingPage(PageHost& host, QWidget* parent)
    : CPageDialog(WifiPageTemplate(), host, parent),
      networkList_(Item<QTreeWidget>(ids::kNetworkList)),
      wifiSwitch_(Item<QSlider>(ids::kWifiSwitch)),
      refreshButton_(Item<QPushButton>(ids::kWifiRefresh)) {
    networkList_->setSelectionMode(QAbstractItemView::SingleSelection);
    networkList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    networkList_->setAllColumnsShowFocus(true);
    networkList_->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("是否保存"),
                                   QStringLiteral("连接状态"), QStringLiteral("加密方式"),
                                   QStringLiteral("信号强度")});
    const int widths[] = {180, 80, 80, 130, 60};
    for (int column = 0; column < 5; ++column) networkList_->setColumnWidth(column, widths[column]);
    networkList_->setEnabled(false);
    refreshButton_->setEnabled(false);
    // Off at the left, on at the right; the page never reads the radio into the switch.
    wifiSwitch_->setRange(0, 1);
    wifiSwitch_->setPageStep(1);
}

void CWifiSettingPage::OnConnectionChanged(bool connected) {
    if (connected) {
        wifiSwitch_->setEnabled(true);
        // The list stays as it is: only a completed refresh enables it again.
        if (wifiSwitch_->value() == 1) refreshButton_->setEnabled(true);
    } else {
        wifiSwitch_->setEnabled(false);
        networkList_->setEnabled(false);
        refreshButton_->setEnabled(false);
    }
}

}  // namespace lumo
