// Joining and forgetting networks from the Wi-Fi page's list.
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QTreeWidget>

#include "client/pages/page_templates.h"
#include "client/pages/wifi_setting_page.h"
#include "client/product.h"
#include "device_link/headset_requests.h"
#include "platform/text_conversion.h"
#include "ui/message_box.h"

namespace lumo {
namespace {

// Compares with the translated text, since the untranslated constant would not match a cell once a
// translation is installed. Column 1 holds the saved state and column 2 the connection state.
bool CellIs(const QTreeWidgetItem* row, int column, const char* text) {
    // The cells hold the texts as shown, in the language installed.
    return row->text(column).compare(CWifiSettingPage::ScreenText(text), Qt::CaseInsensitive) == 0;
}

}  // namespace

QTreeWidgetItem* CWifiSettingPage::SelectionMarkRow() const {
    return networkList_->currentItem();
}

void CWifiSettingPage::OnNetworkDoubleClicked(QTreeWidgetItem* row) {
    if (networkList_->selectedItems().isEmpty() || row == nullptr) return;
    // Copied before the dialog opens, so the row is not read afterwards; a refresh clears the
    // list, which deletes its rows.
    const QString ssid = row->text(0);
    if (!CellIs(row, 2, kNotConnected)) return;
    if (CellIs(row, 1, kSaved)) {
        // A saved network is joined without asking; the empty password is still passed on as a
        // string.
        JoinNetwork(ssid, QString());
        StartRefresh();
        return;
    }
    if (passwordDialog_.DoModal() != ids::kOk) return;
    const QString password = passwordDialog_.GetPassword();
    // An empty password ends the attempt here, so a network that is not saved is never joined
    // without one.
    if (password.isEmpty() || ssid.isEmpty()) return;
    JoinNetwork(ssid, password);
    StartRefresh();
}

void CWifiSettingPage::OnNetworkContextMenu() {
    const QTreeWidgetItem* row = SelectionMarkRow();
    if (row == nullptr) return;
    if (CellIs(row, 2, kConnected) || CellIs(row, 1, kSaved)) forgetMenu_->popup(QCursor::pos());
}

void CWifiSettingPage::OnForgetNetwork() {
    // The row is looked up again because popup() returns at once, and the list may have changed
    // before the command is chosen.
    const QTreeWidgetItem* row = SelectionMarkRow();
    if (row == nullptr) return;
    ForgetNetwork(row->text(0));
    StartRefresh();
}

void CWifiSettingPage::JoinNetwork(const QString& ssid, const QString& password) {
    const std::string passwd = platform::Utf8ToAnsi(password.toStdString());
    // The macro only marks the text for translation; SendNetworkRequest translates it when the box
    // is shown.
    SendNetworkRequest(device_link::kJoinNetwork, ssid, &passwd,
                       QT_TRANSLATE_NOOP("WifiPage", "连接Wifi失败"));
}

void CWifiSettingPage::ForgetNetwork(const QString& ssid) {
    // The null pointer means no password at all, unlike the empty string a saved network is joined
    // with.
    SendNetworkRequest(device_link::kForgetNetwork, ssid, nullptr,
                       QT_TRANSLATE_NOOP("WifiPage", "忽略当前网络失败"));
}

void CWifiSettingPage::SendNetworkRequest(const device_link::RequestKind& kind, const QString& ssid,
                                          const std::string* password, const char* failureText) {
    using namespace device_link;
    // The name goes through the ANSI encoding, as it was shown, and to the headset in UTF-8
    // (in the field the protocol calls "uuid").
    const std::string sentSsid = platform::AnsiToUtf8(platform::Utf8ToAnsi(ssid.toStdString()));
    Json::Value reply;
    if (Exchange(NetworkRequest(kind, sentSsid, password), kind.capacity, reply) !=
        ExchangeStatus::Replied)
        return;
    const std::optional<int> ok = OkFromReply(reply);
    // The box needs an explicit ok value other than 1. A reply without that value passes silently.
    if (ok && *ok != 1) {
        ui::ShowMessage(this, ScreenText(failureText), QString::fromUtf8(kResultCaption));
    }
}

}  // namespace lumo
