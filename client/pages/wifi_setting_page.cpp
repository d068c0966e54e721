/*
 * Shows the headset's Wi-Fi networks and switches its radio. A refresh starts on the GUI thread,
 * which hands the channel settings to a worker; the worker calls back to the page to lock and
 * clear the controls, reads the list from the headset, then calls back again to fill the rows.
 * Connection changes, the switch and the refresh all enable or disable the same three controls, so
 * a change to one of them has to be checked against the others. Row texts also serve as state,
 * which the join and forget code reads back.
 */
#include "client/pages/wifi_setting_page.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTreeWidget>

#include "client/pages/page_templates.h"
#include "client/pages/screen_text.h"
#include "client/product.h"
#include "device_link/headset_requests.h"
#include "ui/list_grid_lines.h"
#include "ui/message_box.h"
#include "ui/slider_tracking.h"

namespace lumo {

// Looks the text up at run time, so it must have been marked for translation under "WifiPage"; Qt
// returns the source text when no translation is found.
QString CWifiSettingPage::ScreenText(const char* text) {
    return QCoreApplication::translate("WifiPage", text);
}
namespace {

// Connected rows sort before the others.
constexpr int kSortKeyRole = Qt::UserRole;

}  // namespace

CWifiSettingPage::CWifiSettingPage(PageHost& host, QWidget* parent)
    : CPageDialog(WifiPageTemplate(), host, parent),
      networkList_(Item<QTreeWidget>(ids::kNetworkList)),
      wifiSwitch_(Item<QSlider>(ids::kWifiSwitch)),
      refreshButton_(Item<QPushButton>(ids::kWifiRefresh)),
      forgetMenu_(new QMenu(QStringLiteral("ForgetWifi"), this)) {
    networkList_->setSelectionMode(QAbstractItemView::SingleSelection);
    networkList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    networkList_->setAllColumnsShowFocus(true);
    ui::ShowGridLines(networkList_);
    networkList_->setHeaderLabels({QCoreApplication::translate("WifiPage", "名称"),
                                   QCoreApplication::translate("WifiPage", "是否保存"),
                                   QCoreApplication::translate("WifiPage", "连接状态"),
                                   QCoreApplication::translate("WifiPage", "加密方式"),
                                   QCoreApplication::translate("WifiPage", "信号强度")});
    const int widths[] = {180, 80, 80, 130, 60};
    // The loop bound has to match both the widths and the five header labels; a sixth column needs
    // all three changed.
    for (int column = 0; column < 5; ++column) networkList_->setColumnWidth(column, widths[column]);
    // The list and the refresh button start disabled: a connection alone does not enable the list,
    // and it enables the button only with the switch at 1.
    networkList_->setEnabled(false);
    refreshButton_->setEnabled(false);
    // Off at the left, on at the right; the page never reads the radio into the switch.
    wifiSwitch_->setRange(0, 1);
    wifiSwitch_->setPageStep(1);

    connect(refreshButton_, &QPushButton::clicked, this, &CWifiSettingPage::StartRefresh);
    ui::OnEndOfTracking(wifiSwitch_, [this] { OnSwitchEndOfTracking(); });
    // The signal also carries the column, which the lambda drops because a double-click anywhere
    // in the row means the same.
    connect(networkList_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { OnNetworkDoubleClicked(item); });
    // The right button must not move the selection: the menu acts on the selection mark.
    networkList_->viewport()->installEventFilter(this);
    QAction* forget =
        forgetMenu_->addAction(QCoreApplication::translate("WifiPage", "忽略当前网络"));
    forget->setData(ids::kForgetNetworkCommand);
    connect(forget, &QAction::triggered, this, &CWifiSettingPage::OnForgetNetwork);
}

// Returning true consumes the event. Right-button presses, releases and double-clicks therefore
// never reach the list, while left-button events go on to the base class and select as usual.
bool CWifiSettingPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == networkList_->viewport()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) return true;
                break;
            case QEvent::ContextMenu:
                // A greyed list offers nothing (its events still reach this filter).
                if (networkList_->isEnabled()) OnNetworkContextMenu();
                return true;
            default:
                break;
        }
    }
    return CPageDialog::eventFilter(watched, event);
}

void CWifiSettingPage::OnConnectionChanged(bool connected) {
    lastConnection_ = connected;
    if (connected) {
        wifiSwitch_->setEnabled(true);
        // The list stays as it is: only a completed refresh enables it again.
        if (wifiSwitch_->value() == 1) refreshButton_->setEnabled(true);
    } else {
        // The list's rows are kept and merely greyed; clearing happens in a refresh or when the
        // radio is switched off.
        wifiSwitch_->setEnabled(false);
        networkList_->setEnabled(false);
        refreshButton_->setEnabled(false);
    }
}

void CWifiSettingPage::QueryWifiState() {
    using namespace device_link;
    Json::Value reply;
    if (Exchange(MakeRequest(kWifiState), kWifiState.capacity, reply) != ExchangeStatus::Replied) {
        return;
    }
    // Without a usable answer wifiEnabled keeps its earlier value, false at first, and
    // OnSwitchEndOfTracking decides by that.
    if (const std::optional<bool> turn = WifiStateFromReply(reply)) wifiEnabled = *turn;
}

void CWifiSettingPage::SetWifiPower(bool on) {
    using namespace device_link;
    const RequestKind& kind = on ? kWifiOn : kWifiOff;
    Json::Value reply;
    if (Exchange(MakeRequest(kind), kind.capacity, reply) != ExchangeStatus::Replied) return;
    const std::optional<int> ok = OkFromReply(reply);
    // Only an explicit ok value other than 1 is reported; a reply without one stays silent.
    if (ok && *ok != 1) {
        ui::ShowMessage(this,
                        on ? QCoreApplication::translate("WifiPage", "打开Wifi失败")
                           : QCoreApplication::translate("WifiPage", "关闭Wifi失败"),
                        QString::fromUtf8(kResultCaption));
    }
}

void CWifiSettingPage::OnSwitchEndOfTracking() {
    if (wifiSwitch_->value() == 1) {
        // The state is queried before the test below, so a radio already reported as on is not
        // sent another power-on request and the page goes straight to the refresh.
        QueryWifiState();
        if (!wifiEnabled) SetWifiPower(true);
        networkList_->setEnabled(true);
        refreshButton_->setEnabled(true);
        StartRefresh();
    } else {
        SetWifiPower(false);
        // Emptied as well as disabled, since the rows describe networks seen while the radio was
        // on.
        networkList_->clear();
        networkList_->setEnabled(false);
        refreshButton_->setEnabled(false);
    }
    repaint();
}

void CWifiSettingPage::StartRefresh() {
    // The settings are read here and captured by value, so the worker has its own copy and does
    // not reach into host_ from its thread.
    StartWorker([settings = host_.DeviceChannelSettings()](PageWorkerLink& link) {
        RefreshNetworkList(link, settings);
    });
}

// Locks the switch too, so that the radio cannot be turned off from here while the list is being
// read. FinishRefresh unlocks all three controls if the headset is still connected.
void CWifiSettingPage::BeginRefresh() {
    networkList_->setEnabled(false);
    refreshButton_->setEnabled(false);
    wifiSwitch_->setEnabled(false);
    networkList_->clear();
}

void CWifiSettingPage::FinishRefresh(const std::vector<ScanEntry>& networks) {
    // The connection went while the list was on its way: the refresh ends without it, and
    // the controls stay as the connection left them (never locked: before the first change
    // of the connection the switch is as the template has it).
    if (!host_.IsDeviceConnected()) {
        if (!lastConnection_.has_value()) wifiSwitch_->setEnabled(true);
        return;
    }
    // Whatever another refresh left in the list is replaced, so no network shows twice.
    networkList_->clear();
    for (const ScanEntry& network : networks) {
        // Constructing the item with the list as parent appends it and gives the list ownership;
        // clear() later deletes it.
        auto* row = new QTreeWidgetItem(networkList_);
        // The name arrives as UTF-8 and is converted to ANSI first, whereas the capabilities below
        // are handed over as ANSI already.
        row->setText(0, AnsiToScreenText(platform::Utf8ToAnsi(network.ssid)));
        row->setText(1, ScreenText(network.saved ? kSaved : kNotSaved));
        row->setText(2, ScreenText(network.connected ? kConnected : kNotConnected));
        row->setData(0, kSortKeyRole, network.connected ? 0 : 1);
        row->setText(3, AnsiToScreenText(network.capabilities));
        row->setText(4, ScreenText(SignalText(network.level)));
    }
    networkList_->setEnabled(true);
    refreshButton_->setEnabled(true);
    wifiSwitch_->setEnabled(true);
}

// Runs on the worker thread, so widgets are touched only inside the OnPage callbacks. A false
// result from the first callback ends the refresh before the headset is asked.
bool CWifiSettingPage::RefreshNetworkList(PageWorkerLink& link,
                                          device_link::ChannelSettings settings) {
    if (!link.OnPage<CWifiSettingPage>([](CWifiSettingPage& page) { page.BeginRefresh(); })) {
        return false;
    }
    std::vector<ScanEntry> networks;
    if (!device_link::ReadNetworkList(settings, &link, networks)) return false;
    // networks is a local captured by reference, so the callback must have finished before OnPage
    // returns.
    return link.OnPage<CWifiSettingPage>(
        [&networks](CWifiSettingPage& page) { page.FinishRefresh(networks); });
}

}  // namespace lumo
