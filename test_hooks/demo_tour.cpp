#include "test_hooks/demo_tour.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>

#include "client/client_dlg.h"
#include "client/connection_status_bar.h"
#include "client/pages/page_dialog.h"
#include "client/pages/page_templates.h"
#include "test_hooks/window_picture.h"
#include "ui/browse_edit.h"
#include "ui/dialog_template.h"

namespace lumo::test_hooks {

namespace {

// The tabs in the order they appear, with the names their pictures get.
constexpr const char* kTabNames[CLumo_ClientDlg::kTabCount] = {
    "wifi", "other-settings", "app-install", "system-update", "about"};
constexpr int kSettleMs = 1500;  // a shown tab asks the headset; its answer arrives by then
constexpr int kConnectDeadlineMs = 60000;

}  // namespace

DemoTour::DemoTour(CLumo_ClientDlg& dlg, QString folder)
    : QObject(&dlg), dlg_(dlg), folder_(std::move(folder)) {
    QDir().mkpath(folder_);
    for (int tab = 0; tab < CLumo_ClientDlg::kTabCount; ++tab) {
        steps_.push_back([this, tab] {
            dlg_.TabControl()->setCurrentWidget(dlg_.PageByTab(tab));
            if (tab == 0) SwitchWifiOn(dlg_);
            if (tab == 1) ReadTheClock(dlg_);
            After(tab == 0 ? kSettleMs * 2 : kSettleMs, [this, tab] {
                Save(TabPictureName(tab));
                Next();
            });
        });
    }
    steps_.push_back([this] {
        CPageDialog* install = dlg_.PageByTab(2);
        dlg_.TabControl()->setCurrentWidget(install);
        ui::Control<ui::BrowseEdit>(install, ids::kPackagePath)
            ->SetText(qEnvironmentVariable("LUMO_DEMO_APK"));
        ui::Control<QPushButton>(install, ids::kInstall)->click();
        After(kSettleMs * 2, [this] {
            Save(QStringLiteral("client-app-installed.png"));
            Next();
        });
    });
    // Each updater runs to its end while the client waits for it, as after a click.
    for (const int button : {ids::kOtaUpdate, ids::kFlashUpdate}) {
        steps_.push_back([this, button] {
            CPageDialog* update = dlg_.PageByTab(3);
            dlg_.TabControl()->setCurrentWidget(update);
            ui::Control<QPushButton>(update, button)->click();
            After(200, [this] { Next(); });
        });
    }
    steps_.push_back([this] { dlg_.reject(); });

    // Begins once the headset is prepared and has told its version (the OTA updater needs it);
    // a demo whose headset never comes says so and ends rather than wait for ever.
    auto* waiting = new QTimer(this);
    waitingSince_.start();
    connect(waiting, &QTimer::timeout, this, [this, waiting] {
        if (dlg_.IsDeviceConnected() && !dlg_.GetSystemVersion().isEmpty()) {
            waiting->stop();
            Next();
        } else if (const ConnectionState& shown = dlg_.ShownState();
                   !waitPictured_ && !shown.connected &&
                   shown.activity == ConnectionActivity::Idle &&
                   ChangesBySelf(shown.diagnosis.health)) {
            // The status line while the headset waits for the user (LUMO_DEMO_UNAUTHORIZED).
            waitPictured_ = true;
            Save(QStringLiteral("client-doctor-waiting.png"));
        } else if (waitingSince_.elapsed() > kConnectDeadlineMs) {
            waiting->stop();
            std::fprintf(stderr, "demo: the simulated headset did not connect within %d s\n",
                         kConnectDeadlineMs / 1000);
            dlg_.reject();
        }
    });
    waiting->start(200);
}

void SwitchWifiOn(CLumo_ClientDlg& dlg) {
    auto* wifiSwitch = ui::Control<QSlider>(dlg.PageByTab(0), ids::kWifiSwitch);
    wifiSwitch->setFocus();
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_Right, Qt::NoModifier);
        QApplication::sendEvent(wifiSwitch, &key);
    }
}

void ReadTheClock(CLumo_ClientDlg& dlg) {
    ui::Control<QPushButton>(dlg.PageByTab(1), ids::kClockRefresh)->click();
}

QString TabPictureName(int tab) {
    return QStringLiteral("client-%1-%2.png").arg(tab).arg(QString::fromLatin1(kTabNames[tab]));
}

void DemoTour::Next() {
    if (next_ < steps_.size()) steps_[next_++]();
}

void DemoTour::After(int ms, std::function<void()> step) {
    QTimer::singleShot(ms, this, std::move(step));
}

void DemoTour::Save(const QString& name) {
    SavePicture(dlg_, QDir(folder_).filePath(name));
}

}  // namespace lumo::test_hooks
