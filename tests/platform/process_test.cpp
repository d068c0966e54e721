#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace lumo::platform {
namespace {

std::string ReadAll(ChildProcess& child) {
    std::string out;
    while (child.Read(out, 1023) == ChildProcess::ReadStatus::Data) {
    }
    return out;
}

bool ProcessGone(int pid) {
    // A zombie still has its /proc entry: gone means reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(ChildProcess, RunsInItsFolderWithOutputAndErrorsInOnePipe) {
    test::TempDir dir;
    const std::filesystem::path folder = dir.Path() / "with blanks in it";
    std::filesystem::create_directories(folder);
    SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", "pwd; echo oops >&2; exit 3"};
    request.workingDirectory = folder.string();
    request.output = ChildOutput::Pipe;
    auto child = ChildProcess::Start(request);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(ReadAll(*child), folder.string() + "\noops\n");
    EXPECT_EQ(child->Wait(), 3);
    EXPECT_EQ(child->Wait(), 3);
    EXPECT_TRUE(child->HasEnded());
}

// A setting given to the child replaces ours of that name, and only that one.
TEST(ChildProcess, SettingsGivenReplaceOursOfTheSameName) {
    ::setenv("ANDROID_SERIAL", "ours", 1);
    ::setenv("ANDROID_SERIAL_OTHER", "kept", 1);
    SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c", "env | grep '^ANDROID_SERIAL' | sort"};
    request.output = ChildOutput::Pipe;
    request.settings = {"ANDROID_SERIAL=usb:1-2"};
    auto child = ChildProcess::Start(request);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(ReadAll(*child), "ANDROID_SERIAL=usb:1-2\nANDROID_SERIAL_OTHER=kept\n");
    EXPECT_EQ(child->Wait(), 0);
    ::unsetenv("ANDROID_SERIAL");
    ::unsetenv("ANDROID_SERIAL_OTHER");
}

TEST(ChildProcess, ReadsWhatItIsGiven) {
    SpawnRequest request;
    request.program = "/bin/cat";
    request.argv = {"cat"};
    request.input = ChildInput::Pipe;
    request.output = ChildOutput::Pipe;
    auto child = ChildProcess::Start(request);
    ASSERT_NE(child, nullptr);
    const std::string big(200000, 'x');  // more than a pipe holds: written while cat reads
    std::thread writer([&] {
        EXPECT_TRUE(child->Write(big));
        child->CloseInput();
    });
    const std::string echoed = ReadAll(*child);
    writer.join();
    EXPECT_EQ(echoed, big);
    EXPECT_EQ(child->Wait(), 0);
}

TEST(ChildProcess, InheritsNoDescriptorButItsOwn) {
    // Opened without close-on-exec, as a library might.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    SpawnRequest request;
    request.program = "/bin/sh";
    // ls runs as the shell's child (the command after it keeps the shell from handing over
    // to it) and lists the shell's descriptors, not its own; no pipeline, whose pipe the
    // shell would hold for a moment.
    request.argv = {"sh", "-c", "ls /proc/$$/fd; true"};
    request.input = ChildInput::Pipe;
    request.output = ChildOutput::Pipe;
    auto child = ChildProcess::Start(request);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(ReadAll(*child), "0\n1\n2\n");
    child->Wait();
    ::close(stray);
}

// Our settings reach our own programs only; the test's stand-in programs get theirs.
TEST(ChildProcess, OurSettingsReachOnlyOurOwnPrograms) {
    ::setenv("LUMO_UI_ANSWERS", "yes", 1);
    ::setenv("LUMO_FAKE_PROBE", "stand-in", 1);
    ::setenv("LUMO_PROBE_OTHER", "x", 1);
    const auto seenBy = [](bool own) {
        SpawnRequest request;
        request.program = "/bin/sh";
        request.argv = {"sh", "-c", "env | grep '^LUMO_' | sort"};
        request.output = ChildOutput::Pipe;
        request.passLumoSettings = own;
        auto child = ChildProcess::Start(request);
        if (child == nullptr) return std::string("not started");
        const std::string seen = ReadAll(*child);
        child->Wait();
        return seen;
    };
    // A shipped program gives none of them to anyone (test programs start as test runs).
    PassTestSettingsToChildren("");
    for (const bool own : {false, true}) EXPECT_EQ(seenBy(own), "") << own;
    // A test run: the stand-ins' settings reach every child, all of them our own programs.
    PassTestSettingsToChildren("LUMO_FAKE_");
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "our own program" : "another program");
        const std::string seen = seenBy(own);
        EXPECT_NE(seen.find("LUMO_FAKE_PROBE=stand-in\n"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("LUMO_UI_ANSWERS=yes") != std::string::npos, own) << seen;
        EXPECT_EQ(seen.find("LUMO_PROBE_OTHER=x") != std::string::npos, own) << seen;
    }
    for (const char* name : {"LUMO_UI_ANSWERS", "LUMO_FAKE_PROBE", "LUMO_PROBE_OTHER"})
        ::unsetenv(name);
}

TEST(ChildProcess, FailuresAreReportedNotFatal) {
    SpawnRequest missing;
    missing.program = "/nonexistent/adb";
    missing.argv = {"adb"};
    int error = 0;
    EXPECT_EQ(ChildProcess::Start(missing, &error), nullptr);
    EXPECT_EQ(error, ENOENT);

    SpawnRequest badFolder;
    badFolder.program = "/bin/true";
    badFolder.argv = {"true"};
    badFolder.workingDirectory = "/nonexistent/folder";
    EXPECT_EQ(ChildProcess::Start(badFolder, &error), nullptr);

    // Writing to a child that has gone fails instead of ending us with SIGPIPE.
    SpawnRequest gone;
    gone.program = "/bin/true";
    gone.argv = {"true"};
    gone.input = ChildInput::Pipe;
    auto child = ChildProcess::Start(gone);
    ASSERT_NE(child, nullptr);
    child->Wait();
    EXPECT_FALSE(child->Write(std::string(100000, 'x')));
}

TEST(ChildProcess, TerminateEndsAChildThatWouldRunOn) {
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.argv = {"sleep", "600"};
    request.output = ChildOutput::Pipe;
    auto child = ChildProcess::Start(request);
    ASSERT_NE(child, nullptr);
    std::string out;
    EXPECT_EQ(child->Read(out, 1023, std::chrono::milliseconds(20)),
              ChildProcess::ReadStatus::TimedOut);
    EXPECT_FALSE(child->HasEnded());
    EXPECT_TRUE(child->Terminate());
    EXPECT_EQ(child->Wait(), 128 + SIGKILL);
    EXPECT_FALSE(child->Terminate());
    EXPECT_TRUE(ProcessGone(child->Pid()));
}

TEST(ChildProcess, ChildrenLeftRunningAreReapedWhenTheyEnd) {
    int detachedPid = 0;
    int droppedPid = 0;
    {
        SpawnRequest request;
        request.program = "/bin/sh";
        request.argv = {"sh", "-c", "cat >/dev/null"};  // ends when its input closes
        request.input = ChildInput::Pipe;
        auto detached = ChildProcess::Start(request);
        auto dropped = ChildProcess::Start(request);
        ASSERT_NE(detached, nullptr);
        ASSERT_NE(dropped, nullptr);
        detachedPid = detached->Pid();
        droppedPid = dropped->Pid();
        detached->Detach();
    }
    EXPECT_TRUE(ProcessGone(detachedPid));
    EXPECT_TRUE(ProcessGone(droppedPid));
}

TEST(ChildProcess, ATaskThatMustFinishOutlivesItsReader) {
    for (const bool survives : {true, false}) {
        SCOPED_TRACE(survives ? "survives" : "default");
        test::TempDir dir;
        const std::string marker = (dir.Path() / "finished").string();
        SpawnRequest request;
        request.program = "/bin/sh";
        request.argv = {"sh", "-c", "read line; echo progress; echo more; touch '" + marker + "'"};
        request.input = ChildInput::Pipe;
        request.output = ChildOutput::Pipe;
        request.survivesUnreadOutput = survives;
        auto child = ChildProcess::Start(request);
        ASSERT_NE(child, nullptr);
        child->CloseOutput();  // the reader is gone before the child writes
        ASSERT_TRUE(child->Write("go\n"));
        child->CloseInput();
        const int exitCode = child->Wait();
        if (survives) {
            EXPECT_TRUE(std::filesystem::exists(marker));
        } else {
            EXPECT_EQ(exitCode, 128 + SIGPIPE);
            EXPECT_FALSE(std::filesystem::exists(marker));
        }
    }
}

// Output into a file: everything the child writes, in order, more than a pipe would hold,
// and the end once the child has ended; the child's writes never fail even when nobody reads.
TEST(ChildProcess, OutputIntoAFileIsReadToTheChildsEnd) {
    test::TempDir dir;
    const std::string marker = (dir.Path() / "finished").string();
    SpawnRequest request;
    request.program = "/bin/sh";
    // Waits for its input, so that the reader is gone (in the second run) before it writes.
    request.argv = {"sh", "-c",
                    "read line; echo first; head -c 1048576 /dev/zero | tr '\\0' x; echo; "
                    "echo oops >&2; echo last; touch '" +
                        marker + "'"};
    request.input = ChildInput::Pipe;
    request.output = ChildOutput::File;
    {
        auto child = ChildProcess::Start(request);
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(child->Write("go\n"));
        child->CloseInput();
        EXPECT_EQ(ReadAll(*child), "first\n" + std::string(1 << 20, 'x') + "\noops\nlast\n");
        EXPECT_EQ(child->Wait(), 0);
        std::string more;
        EXPECT_EQ(child->Read(more, 16), ChildProcess::ReadStatus::End);
    }
    std::filesystem::remove(marker);
    {
        auto child = ChildProcess::Start(request);
        ASSERT_NE(child, nullptr);
        std::string nothing;
        EXPECT_EQ(child->Read(nothing, 16, std::chrono::milliseconds(100)),
                  ChildProcess::ReadStatus::TimedOut);
        ASSERT_TRUE(child->Write("go\n"));
        child->CloseOutput();  // the reader is gone before the child writes
        child->CloseInput();
        EXPECT_EQ(child->Wait(), 0);
        EXPECT_TRUE(std::filesystem::exists(marker)) << "the child wrote to its end";
    }
}

// A terminal's Ctrl-C signals its whole foreground group: a child of its own group is left out.
TEST(ChildProcess, AChildOfItsOwnGroupIsLeftOutOfOurs) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own group" : "ours");
        SpawnRequest request;
        request.program = "/bin/sh";
        request.argv = {"sh", "-c", "cat >/dev/null"};
        request.input = ChildInput::Pipe;
        request.ownProcessGroup = own;
        auto child = ChildProcess::Start(request);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(::getpgid(child->Pid()), own ? child->Pid() : ::getpgrp());
        child->CloseInput();
        EXPECT_EQ(child->Wait(), 0);
    }
}

}  // namespace
}  // namespace lumo::platform
