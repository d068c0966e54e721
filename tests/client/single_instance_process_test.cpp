// Starts the real client program to check that only one copy runs per user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "platform/single_instance.h"
#include "tests/support/wait.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;

// QStringLiteral accepts only a literal, so the build must define LUMO_BIN_DIR as a quoted string.
QString ClientProgram() {
    return QDir(QStringLiteral(LUMO_BIN_DIR)).filePath(QStringLiteral("Lumo_Client"));
}

// The pid holding an flock on `path`, read from /proc/locks without touching the lock.
qint64 LockHolder(const QString& path) {
    // The lock is matched by the file's inode, as /proc/locks does not give paths. The result is 0
    // if the file does not exist yet or no line matches.
    struct stat info {};
    if (::stat(path.toLocal8Bit().constData(), &info) != 0) return 0;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string index, kind, mode, access, pid, device;
        fields >> index >> kind;
        if (kind == "->") fields >> kind;  // a waiter, not a holder
        // From "1: FLOCK ADVISORY WRITE 4242 08:01:131 0 EOF" this takes pid 4242 and device
        // 08:01:131; the digits after the last colon, 131, are the inode.
        fields >> mode >> access >> pid >> device;
        if (kind != "FLOCK") continue;
        const auto lastColon = device.rfind(':');
        if (lastColon == std::string::npos) continue;
        if (std::stoull(device.substr(lastColon + 1)) == info.st_ino) return std::stoll(pid);
    }
    return 0;
}

class SingleInstanceProcessTest : public ::testing::Test {
  protected:
    // A runtime folder of its own keeps these copies apart from a client already running for the
    // same user. The lock's file name must stay the one the client uses, or no holder will be
    // found.
    void SetUp() override {
        ASSERT_TRUE(runtimeDir_.isValid());
        ASSERT_TRUE(QFile::exists(ClientProgram())) << ClientProgram().toStdString();
        lockPath_ = runtimeDir_.filePath(QStringLiteral("Lumo_Setting_Mutex.lock"));
    }

    // The offscreen platform lets the program run without a display. The start is checked with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<QProcess> Start() {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir_.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process->setProcessEnvironment(env);
        process->start(ClientProgram(), {});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // A process that has started may not have reached its lock yet, so the tests wait until the
    // lock names its pid.
    bool WaitForHolder(const QProcess& process) {
        return test::WaitUntil([&] { return LockHolder(lockPath_) == process.processId(); }, 20s);
    }

    static void Stop(QProcess& process) {
        process.kill();
        process.waitForFinished(10000);
    }

    QTemporaryDir runtimeDir_;
    QString lockPath_;
};

TEST_F(SingleInstanceProcessTest, ASecondStartEndsAtOnceAndTheNameIsFreeAfterTheFirstEnds) {
    auto first = Start();
    // The first copy must hold the lock before the second starts, otherwise either of them could
    // win.
    ASSERT_TRUE(WaitForHolder(*first));

    auto second = Start();
    ASSERT_TRUE(second->waitForFinished(10000)) << "the second copy must end by itself";
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(second->readAllStandardOutput().isEmpty());
    EXPECT_EQ(first->state(), QProcess::Running) << "the first copy is untouched";
    EXPECT_EQ(LockHolder(lockPath_), first->processId());

    Stop(*first);  // killed, not closed: the name must be free all the same
    auto third = Start();
    EXPECT_TRUE(WaitForHolder(*third));
    EXPECT_EQ(third->state(), QProcess::Running);
    Stop(*third);
}

TEST_F(SingleInstanceProcessTest, OfTwoCopiesStartedTogetherExactlyOneGoesOn) {
    auto a = Start();
    auto b = Start();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning; },
        20s));
    // If both copies had ended, this would pick `b` and the next check would fail.
    QProcess& running = a->state() == QProcess::Running ? *a : *b;
    EXPECT_EQ(running.state(), QProcess::Running);
    // The survivor must also be the one that holds the lock, not just a process that has yet to
    // end.
    EXPECT_TRUE(WaitForHolder(running));
    Stop(*a);
    Stop(*b);
}

}  // namespace
}  // namespace lumo
