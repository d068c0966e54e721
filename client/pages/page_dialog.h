#pragma once

#include <json/value.h>

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>

#include "client/connection_listener.h"
#include "client/page_host.h"
#include "device_link/device_channel.h"
#include "ui/dialog_template.h"

namespace lumo {

class CPageDialog;

// What a page's worker thread holds of its page: window calls that reach the page only
// while it exists (on the GUI thread), and the page's failure messages. The worker never
// touches the page otherwise, so a page that closes while its worker runs is no danger.
class PageWorkerLink : public device_link::ChannelOwner {
  public:
    explicit PageWorkerLink(CPageDialog* page) : page_(page) {}

    // Runs `fn` with the page on the GUI thread and waits for it. False (and `fn` not run)
    // once the page or the GUI has gone.
    template <typename Page>
    bool OnPage(const std::function<void(Page&)>& fn);

    // A message box owned by the page, shown from the worker; nothing once the page is gone.
    void ShowMessage(const QString& text, const QString& caption);
    void ShowChannelMessage(const std::string& text, const std::string& caption) override;

  private:
    bool OnPageBase(const std::function<void(CPageDialog&)>& fn);
    QPointer<CPageDialog> page_;
};

// Base of the five settings pages: a borderless child dialog built from its template that
// ignores Enter and Esc (so they never close the main window from inside a page), and that
// owns the failure messages of the requests it sends.
class CPageDialog : public QWidget, public CConnectionListener, public device_link::ChannelOwner {
    Q_OBJECT
  public:
    CPageDialog(const ui::DialogTemplate& layout, PageHost& host, QWidget* parent);

    int TemplateId() const { return templateId_; }

    // How many of this page's workers are still running; the count outlives the page, as
    // its workers may.
    int RunningWorkers() const { return runningWorkers_->load(); }
    std::shared_ptr<const std::atomic<int>> WorkerCount() const { return runningWorkers_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void ShowChannelMessage(const std::string& text, const std::string& caption) override;

    // One request/reply exchange with this page as the owner of any failure message.
    device_link::ExchangeStatus Exchange(const Json::Value& request, size_t capacity,
                                         Json::Value& reply);

    // Starts `body` on a worker thread of its own, which ends by itself (it is not joined):
    // the worker reaches the page only through the link it is given.
    void StartWorker(std::function<void(PageWorkerLink&)> body);

    QWidget* Item(int id) const { return ui::FindControl(this, id); }
    template <typename T>
    T* Item(int id) const {
        return ui::Control<T>(this, id);
    }

    PageHost& host_;

  private:
    friend class PageWorkerLink;
    int templateId_;
    std::shared_ptr<std::atomic<int>> runningWorkers_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace lumo

namespace lumo {

template <typename Page>
bool PageWorkerLink::OnPage(const std::function<void(Page&)>& fn) {
    return OnPageBase([&fn](CPageDialog& page) {
        if (auto* typed = qobject_cast<Page*>(&page)) fn(*typed);
    });
}

}  // namespace lumo
