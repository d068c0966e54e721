/*
 * Reads and sets the headset's volume and clock, and reads its language. The handlers pass a
 * request to Exchange, take the value out of the JSON reply and put it on a control; when a read
 * brings no usable value, the control keeps what it showed. The slider links reading and writing:
 * ReadVolume moves it, and WriteVolume sends its position, either from the button or when a drag
 * ends. Showing the page while connected reads the volume again, and setting the clock is followed
 * by reading it back.
 */
#include "client/pages/volume_page.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSlider>

#include "client/pages/page_templates.h"
#include "client/pages/screen_text.h"
#include "client/product.h"
#include "device_link/headset_requests.h"
#include "ui/message_box.h"
#include "ui/slider_tracking.h"

namespace lumo {

std::optional<QString> DeviceTimeText(double milliseconds) {
    const std::optional<std::string> text = device_link::LocalClockText(milliseconds);
    if (!text) return std::nullopt;
    return QString::fromLocal8Bit(text->c_str());
}

int64_t PcTimeMilliseconds() {
    return device_link::PcTimeMilliseconds();
}

CVolumePage::CVolumePage(PageHost& host, QWidget* parent)
    : CPageDialog(VolumePageTemplate(), host, parent),
      volumeSlider_(Item<QSlider>(ids::kVolumeSlider)) {
    volumeSlider_->setRange(0, 15);
    // Qt's default page step of 10 would cross most of the 16 positions in one click.
    volumeSlider_->setPageStep(1);
    ui::OnEndOfTracking(volumeSlider_, [this] { WriteVolume(); });
    ui::ShowPositionWhileDragged(volumeSlider_);
    const std::pair<int, void (CVolumePage::*)()> buttons[] = {
        {ids::kVolumeRead, &CVolumePage::ReadVolume},
        {ids::kVolumeWrite, &CVolumePage::WriteVolume},
        {ids::kClockRefresh, &CVolumePage::ReadDeviceTime},
        {ids::kClockSync, &CVolumePage::SyncDeviceTime},
        {ids::kLanguageRefresh, &CVolumePage::ReadLanguage},
    };
    for (const auto& [id, handler] : buttons) {
        connect(Item<QPushButton>(id), &QPushButton::clicked, this, handler);
    }
}

// The buttons for reading and writing the volume and for the language are not switched here.
void CVolumePage::OnConnectionChanged(bool connected) {
    for (int id : {ids::kVolumeSlider, ids::kClockRefresh, ids::kClockSync}) {
        Item(id)->setEnabled(connected);
    }
}

void CVolumePage::showEvent(QShowEvent* event) {
    CPageDialog::showEvent(event);
    // A tab change shows the page; the window coming back from the task bar does not.
    if (!event->spontaneous() && host_.IsDeviceConnected()) ReadVolume();
}

void CVolumePage::ReadVolume() {
    using namespace device_link;
    Json::Value reply;
    if (Exchange(ReadVolumeRequest(), kReadVolume.capacity, reply) != ExchangeStatus::Replied)
        return;
    // The slider keeps its range: a volume of 20 shows as 15.
    if (const std::optional<int> volume = VolumeFromReply(reply)) volumeSlider_->setValue(*volume);
}

void CVolumePage::WriteVolume() {
    using namespace device_link;
    Json::Value reply;
    const ExchangeStatus status =
        Exchange(SetVolumeRequest(volumeSlider_->value()), kSetVolume.capacity, reply);
    // An unparsable reply counts as a failure, and so does a parsed one whose ok value is absent
    // or not 1, for example 0. Any other status ends without a box from this method.
    bool failed = status == ExchangeStatus::Unparsable;
    if (status == ExchangeStatus::Replied) {
        const std::optional<int> ok = OkFromReply(reply);
        failed = !ok || *ok != 1;
    }
    if (failed)
        ui::ShowMessage(this, QCoreApplication::translate("VolumePage", "设置声音失败"),
                        ui::DefaultCaption());
}

void CVolumePage::ReadDeviceTime() {
    using namespace device_link;
    Json::Value reply;
    if (Exchange(MakeRequest(kReadClock), kReadClock.capacity, reply) != ExchangeStatus::Replied) {
        return;
    }
    const std::optional<double> time = ClockFromReply(reply);
    if (!time) return;
    if (const std::optional<QString> text = DeviceTimeText(*time)) {
        Item<QLabel>(ids::kClockText)
            ->setText(QCoreApplication::translate("VolumePage", "当前设备系统时间: ") + *text);
    }
}

void CVolumePage::SyncDeviceTime() {
    using namespace device_link;
    Json::Value reply;
    // The lumo:: prefix names the wrapper in this file; device_link, opened by the using directive
    // above, has a function of the same name.
    const ExchangeStatus status =
        Exchange(SetClockRequest(lumo::PcTimeMilliseconds()), kSetClock.capacity, reply);
    // An unparsable reply skips the success box but still goes on to ReadDeviceTime, so the label
    // is refreshed from the headset's own clock and not from the time just sent.
    if (status != ExchangeStatus::Replied && status != ExchangeStatus::Unparsable) return;
    if (status == ExchangeStatus::Replied && ClockSetConfirmed(reply)) {
        ui::ShowMessage(this, QCoreApplication::translate("VolumePage", "设置成功"),
                        QString::fromUtf8(kProductName));
    }
    ReadDeviceTime();
}

void CVolumePage::ReadLanguage() {
    using namespace device_link;
    Json::Value reply;
    if (Exchange(MakeRequest(kReadLanguage), kReadLanguage.capacity, reply) !=
        ExchangeStatus::Replied) {
        return;
    }
    const std::optional<std::string> language = LanguageFromReply(reply);
    if (!language) return;
    // The reply's UTF-8 text is converted to ANSI first, because AnsiToScreenText expects that
    // encoding.
    Item<QLabel>(ids::kLanguageText)->setText(AnsiToScreenText(platform::Utf8ToAnsi(*language)));
}

}  // namespace lumo
