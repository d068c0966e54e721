#pragma once

#include <QWidget>
#include <json/value.h>

#include "client/connection_listener.h"
#include "client/device_link/device_channel.h"
#include "client/page_host.h"
#include "ui/dialog_template.h"

namespace lumo {

// Base of the five settings pages: a borderless child dialog built from its template that
// ignores Enter and Esc (so they never close the main window from inside a page), and that
// owns the failure messages of the requests it sends.
class CPageDialog : public QWidget, public CConnectionListener, public device_link::ChannelOwner {
    Q_OBJECT
public:
    CPageDialog(const ui::DialogTemplate& layout, PageHost& host, QWidget* parent);

    int TemplateId() const { return templateId_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void ShowChannelMessage(const std::string& text, const std::string& caption) override;

    // One request/reply exchange with this page as the owner of any failure message.
    device_link::ExchangeStatus Exchange(const Json::Value& request, size_t capacity,
                                         Json::Value& reply);

    QWidget* Item(int id) const { return ui::FindControl(this, id); }
    template <typename T>
    T* Item(int id) const {
        return ui::Control<T>(this, id);
    }

    PageHost& host_;

private:
    int templateId_;
};

}  // namespace lumo
