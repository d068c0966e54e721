/*
 * Tests how worker threads hand calls and message boxes to the GUI thread and wait for the result.
 * The test body itself runs on the GUI thread, so a worker's call can run only while the body lets
 * events be processed. One test withholds that on purpose, to shut down while a call is still
 * waiting.
 */
#include "ui/gui_thread.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <thread>

#include "tests/support/message_box_recorder.h"
#include "tests/support/wait.h"
#include "ui/message_box.h"

namespace lumo::ui {
namespace {

TEST(GuiThread, WorkerCallsRunOnTheGuiThreadAndWaitForTheResult) {
    QThread* guiThread = QThread::currentThread();
    std::atomic<bool> finished{false};
    bool ranOnGui = false;
    bool returned = false;
    int value = 0;
    std::thread worker([&] {
        returned = RunOnGuiThread([&] {
            ranOnGui = QThread::currentThread() == guiThread;
            value = 42;
        });
        // The call has completed by the time RunOnGuiThread returns.
        value += 1;
        finished = true;
    });
    // Joining at once would deadlock: the worker waits for this thread, which would be waiting for
    // the worker. The join is harmless once `finished` is set.
    ASSERT_TRUE(test::WaitUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(ranOnGui);
    // 42 comes from the call and 1 from the worker after it, so 43 shows that the order was kept.
    EXPECT_EQ(value, 43);

    bool direct = false;
    EXPECT_TRUE(RunOnGuiThread([&] { direct = true; }));
    EXPECT_TRUE(direct) << "called on the GUI thread it runs at once";
}

TEST(GuiThread, ShutdownReleasesAWaitingWorkerWithoutRunningItsCall) {
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    // `result` tells three states apart: -1 not returned yet, 0 refused, 1 run.
    std::thread worker([&] { result = RunOnGuiThread([&] { ran = true; }) ? 1 : 0; });
    // The GUI thread is busy (not processing events) while the window closes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Yields without processing events, so the call stays in the queue; the deadline ends the loop
    // if it never arrives there.
    while (WaitingGuiCalls() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(WaitingGuiCalls(), 1);
    ShutdownGuiCalls();
    worker.join();
    // Gives a call left in the queue its chance to run, which `ran` would show.
    QCoreApplication::processEvents();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(RunOnGuiThread([&] { ran = true; }));
    // Until this call even the GUI thread's own calls are refused, which would break the tests
    // that follow.
    ResumeGuiCalls();
    EXPECT_TRUE(RunOnGuiThread([] {}));
}

TEST(MessageBoxes, WorkerMessagesReachTheServiceOnTheGuiThreadWithTheirOwner) {
    test::MessageBoxRecorder recorder;
    recorder.QueueAnswer(MessageAnswer::No);
    QWidget owner;
    std::atomic<bool> finished{false};
    // Starts as Ok, so No can come only from the queued answer.
    MessageAnswer answer = MessageAnswer::Ok;
    std::thread worker([&] {
        answer = ShowMessage(&owner, "打开Wifi失败", "LumoClient", MessageButtons::YesNo);
        finished = true;
    });
    ASSERT_TRUE(test::WaitUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(answer, MessageAnswer::No);
    const auto shown = recorder.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].ownerAtShow, &owner);
    EXPECT_EQ(shown[0].text, "打开Wifi失败");
    EXPECT_EQ(shown[0].caption, "LumoClient");
}

}  // namespace
}  // namespace lumo::ui
