#include "client/pages/volume_page.h"

#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSlider>
#include <chrono>
#include <cmath>
#include <ctime>

#include "client/device_link/message_index.h"
#include "client/device_link/reply_fields.h"
#include "client/pages/page_templates.h"
#include "client/pages/screen_text.h"
#include "client/product.h"
#include "ui/message_box.h"
#include "ui/slider_tracking.h"

namespace lumo {

std::optional<QString> DeviceTimeText(double milliseconds) {
    if (!std::isfinite(milliseconds)) return std::nullopt;
    const double seconds = std::trunc(milliseconds / 1000.0);
    // Beyond what a 64-bit count of seconds holds, the conversion is not even attempted.
    if (seconds < -9.2e18 || seconds > 9.2e18) return std::nullopt;
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&whole, &local) == nullptr) return std::nullopt;
    char text[128];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) text[0] = '\0';
    return QString::fromLocal8Bit(text);
}

int64_t PcTimeMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

CVolumePage::CVolumePage(PageHost& host, QWidget* parent)
    : CPageDialog(VolumePageTemplate(), host, parent),
      volumeSlider_(Item<QSlider>(ids::kVolumeSlider)) {
    volumeSlider_->setRange(0, 15);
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
    Json::Value request = MakeRequest(kReadVolume);
    request["volume"] = "";
    Json::Value reply;
    if (Exchange(request, kReadVolume.capacity, reply) != ExchangeStatus::Replied) return;
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    fields.Int("cmd");
    const int volume = fields.Int("volume");
    // The slider keeps its range: a volume of 20 shows as 15.
    if (fields.Usable() && id == kReadVolume.id) volumeSlider_->setValue(volume);
}

void CVolumePage::WriteVolume() {
    using namespace device_link;
    Json::Value request = MakeRequest(kSetVolume);
    request["volume"] = volumeSlider_->value();
    Json::Value reply;
    const ExchangeStatus status = Exchange(request, kSetVolume.capacity, reply);
    bool failed = status == ExchangeStatus::Unparsable;
    if (status == ExchangeStatus::Replied) {
        ReplyFields fields(reply);
        fields.Int("id");
        fields.Int("cmd");
        const int ok = fields.Int("ok");
        failed = !fields.Usable() || ok != 1;
    }
    if (failed) ui::ShowMessage(this, QStringLiteral("设置声音失败"), ui::DefaultCaption());
}

void CVolumePage::ReadDeviceTime() {
    using namespace device_link;
    Json::Value reply;
    if (Exchange(MakeRequest(kReadClock), kReadClock.capacity, reply) != ExchangeStatus::Replied) {
        return;
    }
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    const int cmd = fields.Int("cmd");
    const double time = fields.Real("time");
    if (!fields.Usable() || id != kReadClock.id || cmd != kReadClock.cmd) return;
    if (const std::optional<QString> text = DeviceTimeText(time)) {
        Item<QLabel>(ids::kClockText)->setText(QStringLiteral("当前设备系统时间: ") + *text);
    }
}

void CVolumePage::SyncDeviceTime() {
    using namespace device_link;
    Json::Value request = MakeRequest(kSetClock);
    request["time"] = Json::Int64(PcTimeMilliseconds());
    Json::Value reply;
    const ExchangeStatus status = Exchange(request, kSetClock.capacity, reply);
    if (status != ExchangeStatus::Replied && status != ExchangeStatus::Unparsable) return;
    if (status == ExchangeStatus::Replied) {
        ReplyFields fields(reply);
        const int id = fields.Int("id");
        const int cmd = fields.Int("cmd");
        if (fields.Usable() && id == kSetClock.id && cmd == kSetClock.cmd) {
            ui::ShowMessage(this, QStringLiteral("设置成功"), QString::fromUtf8(kProductName));
        }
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
    ReplyFields fields(reply);
    const int id = fields.Int("id");
    const int cmd = fields.Int("cmd");
    const std::string language = fields.Text("language");
    if (!fields.Usable() || id != kReadLanguage.id || cmd != kReadLanguage.cmd) return;
    Item<QLabel>(ids::kLanguageText)->setText(AnsiToScreenText(platform::Utf8ToAnsi(language)));
}

}  // namespace lumo
