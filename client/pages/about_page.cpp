/*
 * Fills the three labels from one system information request and keeps the version for later
 * callers. The refresh button, showing the tab, a connection that arrives while the tab is
 * visible, and GetSystemVersion with nothing stored all end in QuerySystemInfo, so the labels and
 * the stored version change together.
 */
#include "client/pages/about_page.h"

#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

#include "client/pages/page_templates.h"
#include "client/pages/screen_text.h"
#include "device_link/headset_requests.h"

namespace lumo {

CAboutPage::CAboutPage(PageHost& host, QWidget* parent)
    : CPageDialog(AboutPageTemplate(), host, parent) {
    connect(Item<QPushButton>(ids::kAboutRefresh), &QPushButton::clicked, this,
            &CAboutPage::QuerySystemInfo);
}

void CAboutPage::QuerySystemInfo() {
    using namespace device_link;
    Json::Value reply;
    if (Exchange(MakeRequest(kSystemInfo), kSystemInfo.capacity, reply) !=
        ExchangeStatus::Replied) {
        // A failed exchange leaves the labels and the stored version of the last accepted reply as
        // they were.
        return;
    }
    const std::optional<SystemInfo> info = SystemInfoFromReply(reply);
    if (!info) return;

    systemVersion_ = AnsiToScreenText(info->system);
    Item<QLabel>(ids::kSystemVersion)->setText(systemVersion_);
    Item<QLabel>(ids::kDeviceName)->setText(AnsiToScreenText(info->module));
    Item<QLabel>(ids::kSdkVersion)->setText(QString::asprintf("%d", info->sdk));
}

QString CAboutPage::GetSystemVersion() {
    // Empty is the only mark of "not read yet", so after a failed request this returns an empty
    // string and the next call asks again.
    if (systemVersion_.isEmpty()) QuerySystemInfo();
    return systemVersion_;
}

void CAboutPage::OnConnectionChanged(bool connected) {
    // A hidden page can skip this, because showEvent asks when the tab is next shown.
    if (connected && isVisible()) QuerySystemInfo();
}

void CAboutPage::showEvent(QShowEvent* event) {
    CPageDialog::showEvent(event);
    // Only a tab change shows the page; the window being restored from the task bar
    // (a spontaneous show) is not a reason to ask the headset again.
    if (!event->spontaneous() && host_.IsDeviceConnected()) QuerySystemInfo();
}

}  // namespace lumo
