#include "client/pages/page_dialog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPushButton>
#include <thread>

#include "ui/gui_thread.h"
#include "ui/message_box.h"
#include "ui/translation.h"

namespace lumo {

bool PageWorkerLink::OnPageBase(const std::function<void(CPageDialog&)>& fn) {
    bool reached = false;
    ui::RunOnGuiThread([&] {
        // Read only here, on the GUI thread, where the page is destroyed.
        if (CPageDialog* page = page_.data()) {
            fn(*page);
            reached = true;
        }
    });
    return reached;
}

void PageWorkerLink::ShowMessage(const QString& text, const QString& caption) {
    OnPageBase([&](CPageDialog& page) { ui::ShowMessage(&page, text, caption); });
}

void PageWorkerLink::ShowChannelMessage(const std::string& text, const std::string& caption) {
    OnPageBase([&](CPageDialog& page) {
        ui::ShowMessage(&page, ui::Translated("DeviceChannel", text),
                        QString::fromStdString(caption));
        // The worker's request could not reach the service: after its box, the connection
        // looks at the headset again.
        page.host_.OnServiceUnreachable();
    });
}

void CPageDialog::StartWorker(std::function<void(PageWorkerLink&)> body) {
    auto link = std::make_shared<PageWorkerLink>(this);
    ++*runningWorkers_;
    std::thread([link, running = runningWorkers_, body = std::move(body)] {
        body(*link);
        --*running;
    }).detach();
}

CPageDialog::CPageDialog(const ui::DialogTemplate& layout, PageHost& host, QWidget* parent)
    : QWidget(parent), host_(host), templateId_(layout.templateId) {
    ui::BuildDialog(this, layout);
    setAutoFillBackground(true);
}

void CPageDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // Enter presses the focused button, as in any dialog, but never closes anything.
            auto* button = qobject_cast<QPushButton*>(focusWidget());
            if (button != nullptr && button->parentWidget() == this && button->isEnabled()) {
                button->click();
            }
            event->accept();
            return;
        }
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void CPageDialog::ShowChannelMessage(const std::string& text, const std::string& caption) {
    // The channel's own messages are shown in the language installed.
    ui::ShowMessage(this, ui::Translated("DeviceChannel", text), QString::fromStdString(caption));
}

device_link::ExchangeStatus CPageDialog::Exchange(const Json::Value& request, size_t capacity,
                                                  Json::Value& reply) {
    device_link::DeviceChannel channel(host_.DeviceChannelSettings());
    const device_link::ExchangeStatus status = channel.Exchange(this, request, capacity, reply);
    // After its box: the connection looks at the headset again and shows the truth.
    if (device_link::ServiceUnreachable(status)) host_.OnServiceUnreachable();
    return status;
}

}  // namespace lumo
