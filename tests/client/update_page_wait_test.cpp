// The system update page while an updater runs: the client's window keeps painting and
// following the headset, takes no input, and goes on where it was once the updater has ended.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/pages/page_templates.h"
#include "client/pages/sys_update_setting_page.h"
#include "tests/client/page_test_support.h"
#include "tests/support/fake_tool.h"
#include "ui/dialog_template.h"
#include "ui/gui_thread.h"

namespace lumo {
namespace {

using Calls = std::vector<std::string>;

// Holds the page as the client's main window does: on the first of its tabs, in a dialog that
// Enter and Esc from the tab strip end.
class ClientLikeWindow : public QDialog {
  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }
};

// Calls `onPaint` (if set) each time the page paints.
class PaintWatch : public QObject {
  public:
    std::function<void()> onPaint;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && onPaint) onPaint();
        return false;
    }
};

class UpdaterWaitTest : public ::testing::Test {
  protected:
    UpdaterWaitTest() : folder_("Lumo Companion") {
        host_.appDirectory = folder_.AppDirectory();
        host_.adb = AdbBridge(folder_.AppDirectory());
        host_.connected = true;
        host_.systemVersion = "1.0.5";
        folder_.AddFakeProgram("Lumo_OTAUpdateClient");
        folder_.AddFakeProgram("Lumo_UpdateClient");
        window_ = new ClientLikeWindow;
        tabs_ = new QTabWidget(window_);
        (new QVBoxLayout(window_))->addWidget(tabs_);
        page_ = new CSysUpdateSettingPage(host_, nullptr);
        tabs_->addTab(page_, QStringLiteral("系统升级"));
        tabs_->addTab(new QWidget, QStringLiteral("关于"));
        page_->installEventFilter(&paints_);
        page_->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(page_, &QWidget::customContextMenuRequested, [this] { ++contextMenus_; });
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
    }
    void TearDown() override {
        EXPECT_FALSE(watchdog_.Fired()) << "the test's own steps did not come";
    }
    ~UpdaterWaitTest() override {
        folder_.Release();
        delete window_;
    }

    QPushButton* Button(int id) { return ui::Control<QPushButton>(page_, id); }
    // Back to where each input starts from: shown, first tab, nothing asked.
    void Reset() {
        window_->show();
        tabs_->setCurrentIndex(0);
        boxes_.Clear();
        contextMenus_ = 0;
        // Should the flash update be asked for, it is not confirmed.
        boxes_.QueueAnswer(ui::MessageAnswer::Cancel);
    }

    struct Input {
        const char* what;
        std::function<void()> send;
        std::function<bool()> tookEffect;
    };
    std::vector<Input> Inputs() {
        QTabBar* strip = tabs_->tabBar();
        return {
            {"a click on the other tab",
             [=] { QTest::mouseClick(strip, Qt::LeftButton, {}, strip->tabRect(1).center()); },
             [this] { return tabs_->currentIndex() == 1; }},
            {"a click on the flash button",
             [this] { QTest::mouseClick(Button(ids::kFlashUpdate), Qt::LeftButton); },
             [this] { return boxes_.Count() > 0; }},
            {"Enter on the flash button",
             [this] { QTest::keyClick(Button(ids::kFlashUpdate), Qt::Key_Return); },
             [this] { return boxes_.Count() > 0; }},
            {"Esc on the tab strip", [=] { QTest::keyClick(strip, Qt::Key_Escape); },
             [this] { return !window_->isVisible(); }},
            {"Enter on the tab strip", [=] { QTest::keyClick(strip, Qt::Key_Enter); },
             [this] { return !window_->isVisible(); }},
            {"the close box",
             [this] {
                 // What the window system sends for the close box or Alt+F4.
                 QCloseEvent request;
                 QCoreApplication::sendEvent(window_->windowHandle(), &request);
             },
             [this] { return !window_->isVisible(); }},
            {"a right click on the page",
             [this] {
                 QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5),
                                        page_->mapToGlobal(QPoint(5, 5)));
                 QCoreApplication::sendEvent(page_, &menu);
             },
             [this] { return contextMenus_ > 0; }},
        };
    }

    test::FakeAdbFolder folder_;
    // The updaters linger until the test lets them go; should it never come to that (a wait
    // that holds the GUI thread), the watchdog does, and the test fails instead of hanging.
    const test::Watchdog watchdog_{[this] { folder_.Release(); }};
    test::FakePageHost host_;
    test::MessageBoxRecorder boxes_;
    PaintWatch paints_;
    QPointer<QDialog> window_;
    QTabWidget* tabs_;
    CSysUpdateSettingPage* page_;
    int contextMenus_ = 0;
};

TEST_F(UpdaterWaitTest, TheWindowPaintsAndFollowsTheHeadsetButTakesNoInputUntilTheUpdaterEnds) {
    folder_.Linger();
    QObject steps;  // the steps below run only while the test does
    bool repainted = false;
    bool checkedWhileRunning = false;
    // Once the page has repainted: a connection change, then every input.
    const auto whileRunning = [&] {
        const auto release = qScopeGuard([&] { folder_.Release(); });
        // A connection change arrives as the watcher sends it, from its own thread.
        std::thread watcher(
            [&] { ui::RunOnGuiThread([&] { page_->OnConnectionChanged(false); }); });
        EXPECT_TRUE(test::WaitUntil([&] { return !Button(ids::kOtaUpdate)->isEnabled(); }))
            << "the headset's loss shows at once";
        watcher.join();

        for (const Input& input : Inputs()) {
            SCOPED_TRACE(input.what);
            Reset();
            input.send();
            EXPECT_FALSE(input.tookEffect());
        }
        EXPECT_TRUE(window_->isVisible());
        EXPECT_EQ(folder_.Runs().size(), 1u) << "no second updater";
        EXPECT_FALSE(folder_.Runs()[0].ended) << "all of it while the updater ran";
        checkedWhileRunning = true;
    };
    // Runs inside the click below, while the updater runs: nothing else can.
    QTimer::singleShot(0, &steps, [&] {
        if (!test::WaitUntil([&] { return folder_.Runs().size() == 1; })) {
            ADD_FAILURE() << "the updater did not start";
            folder_.Release();
            return;
        }
        EXPECT_EQ(host_.updaterCalls, Calls{"starting 1.0.5"});
        // The repaint comes from the event loop the wait turns, so it is waited for there.
        paints_.onPaint = [&] {
            if (repainted) return;
            repainted = true;
            QTimer::singleShot(0, &steps, whileRunning);
        };
        page_->update();
    });
    QTest::mouseClick(Button(ids::kOtaUpdate), Qt::LeftButton);
    paints_.onPaint = nullptr;

    // The click returns once the updater has ended, and the page goes on from there.
    EXPECT_TRUE(repainted);
    EXPECT_TRUE(checkedWhileRunning);
    const auto runs = folder_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].ended);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"", "CurrentVersion=1.0.5"}));
    EXPECT_EQ(host_.updaterCalls, (Calls{"starting 1.0.5", "finished installed"}));
    EXPECT_FALSE(Button(ids::kOtaUpdate)->isEnabled()) << "the change made meanwhile stays";
    EXPECT_EQ(boxes_.Count(), 0u);

    // The same inputs act again.
    for (const Input& input : Inputs()) {
        SCOPED_TRACE(input.what);
        Reset();
        input.send();
        EXPECT_TRUE(input.tookEffect());
    }
}

TEST_F(UpdaterWaitTest, TheExitStatusSaysWhetherTheUpdaterInstalled) {
    struct Case {
        const char* exit;
        const char* finished;
    };
    const Case cases[] = {{"0", "finished installed"},
                          {"1", "finished not installed"},
                          {"42", "finished not installed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit);
        folder_.Linger();
        const test::Watchdog caseWatchdog([this] { folder_.Release(); });
        host_.updaterCalls.clear();
        ::setenv("LUMO_FAKE_EXIT", c.exit, 1);
        const size_t runsBefore = folder_.Runs().size();
        bool sawRunning = false;
        QObject steps;
        QTimer::singleShot(0, &steps, [&] {
            sawRunning = test::WaitUntil([&] { return folder_.Runs().size() == runsBefore + 1; }) &&
                         !folder_.Runs().back().ended && host_.updaterCalls.size() == 1;
            folder_.Release();
        });
        Button(ids::kOtaUpdate)->click();
        EXPECT_TRUE(sawRunning);
        EXPECT_FALSE(caseWatchdog.Fired());
        EXPECT_TRUE(folder_.Runs().back().ended);
        EXPECT_EQ(host_.updaterCalls, (Calls{"starting 1.0.5", c.finished}));
    }
}

TEST_F(UpdaterWaitTest, AWindowThatGoesWhileTheUpdaterRunsEndsTheWaitAndTheUpdaterRunsOn) {
    folder_.Linger();
    QObject steps;
    QTimer::singleShot(0, &steps, [&] {
        if (!test::WaitUntil([&] { return folder_.Runs().size() == 1; })) {
            ADD_FAILURE() << "the updater did not start";
            folder_.Release();
            return;
        }
        delete window_;
    });
    Button(ids::kOtaUpdate)->click();

    EXPECT_TRUE(window_.isNull());
    EXPECT_EQ(host_.updaterCalls, Calls{"starting 1.0.5"}) << "nobody is left to tell of the end";
    ASSERT_EQ(folder_.Runs().size(), 1u);
    EXPECT_FALSE(folder_.Runs()[0].ended);
    folder_.Release();
    EXPECT_TRUE(test::WaitUntil([&] { return folder_.Runs()[0].ended; }));
}

}  // namespace
}  // namespace lumo
