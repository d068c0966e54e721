#include "ui/process_wait.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QWidget>
#include <csignal>
#include <memory>
#include <thread>

#include "tests/support/wait.h"
#include "ui/gui_thread.h"

namespace lumo::ui {
namespace {

// A child that runs until it is ended from outside.
std::unique_ptr<platform::ChildProcess> Sleeper() {
    platform::SpawnRequest request;
    request.program = "/bin/sleep";
    request.argv = {"sleep", "600"};
    request.input = platform::ChildInput::Null;
    return platform::ChildProcess::Start(request);
}

TEST(ProcessWait, TheEventLoopTurnsUntilTheChildEndsAndItsExitCodeIsGiven) {
    auto child = Sleeper();
    ASSERT_NE(child, nullptr);
    // Should the test's own step never come, the child still ends.
    const test::Watchdog watchdog([pid = child->Pid()] { ::kill(pid, SIGKILL); });
    bool timerRan = false;
    bool workerCallRan = false;
    bool childRanMeanwhile = false;
    // All of it can only happen inside the wait, and the child ends only once it has.
    QObject steps;
    QTimer::singleShot(0, &steps, [&] {
        timerRan = true;
        std::thread worker([&] { RunOnGuiThread([&] { workerCallRan = true; }); });
        EXPECT_TRUE(test::WaitUntil([&] { return workerCallRan; }));
        worker.join();
        childRanMeanwhile = ::kill(child->Pid(), 0) == 0;
        ::kill(child->Pid(), SIGTERM);
    });
    const std::optional<int> exitCode = WaitForProcessEnd(*child);
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_TRUE(timerRan);
    EXPECT_TRUE(workerCallRan) << "calls from other threads are served while it waits";
    EXPECT_TRUE(childRanMeanwhile);
    EXPECT_EQ(exitCode, 128 + SIGTERM);
}

TEST(ProcessWait, GivesTheExitCodeOfAChildThatHasAlreadyEnded) {
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", "exit 7"};
    auto child = platform::ChildProcess::Start(request);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(WaitForProcessEnd(*child), 7);
}

TEST(ProcessWait, EndsWhenItsGuardGoesAndLeavesTheChildRunning) {
    auto child = Sleeper();
    ASSERT_NE(child, nullptr);
    // Should the test's own step never come, the child still ends.
    const test::Watchdog watchdog([pid = child->Pid()] { ::kill(pid, SIGKILL); });
    auto* guard = new QWidget;
    QObject steps;
    QTimer::singleShot(0, &steps, [guard] { delete guard; });
    EXPECT_EQ(WaitForProcessEnd(*child, guard), std::nullopt);
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_FALSE(child->HasEnded()) << "nobody waits for it any longer, but it runs on";
    ::kill(child->Pid(), SIGTERM);
    EXPECT_EQ(child->Wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace lumo::ui
