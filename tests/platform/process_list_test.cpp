#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace lumo::platform {
namespace {

// A copy of a harmless program under `name`, running until it is ended.
std::unique_ptr<ChildProcess> StartCopyNamed(const test::TempDir& dir, const std::string& name) {
    const std::filesystem::path program = dir.Path() / name;
    std::filesystem::copy_file("/bin/sleep", program);
    SpawnRequest request;
    request.program = program.string();
    request.argv = {name, "600"};
    request.input = ChildInput::Null;
    return ChildProcess::Start(request);
}

TEST(TerminateProcessesByName, EndsEveryProcessOfThatNameWhateverItsCase) {
    test::TempDir dir;
    auto shouting = StartCopyNamed(dir, "NVFLASH");
    auto mixed = StartCopyNamed(dir, "nvFlash");
    auto longer = StartCopyNamed(dir, "nvflash2");
    auto prefixed = StartCopyNamed(dir, "old-nvflash");
    ASSERT_TRUE(shouting && mixed && longer && prefixed);

    EXPECT_EQ(TerminateProcessesByName("nvflash"), 2);

    EXPECT_EQ(shouting->Wait(), 128 + SIGKILL);
    EXPECT_EQ(mixed->Wait(), 128 + SIGKILL);
    EXPECT_FALSE(longer->HasEnded()) << "only the exact name counts";
    EXPECT_FALSE(prefixed->HasEnded());
    longer->Terminate();
    prefixed->Terminate();
}

TEST(TerminateProcessesByName, AProgramReplacedOnDiskStillCounts) {
    test::TempDir dir;
    auto running = StartCopyNamed(dir, "nvflash");
    ASSERT_NE(running, nullptr);
    std::filesystem::remove(dir.Path() / "nvflash");
    EXPECT_EQ(TerminateProcessesByName("nvflash"), 1);
    EXPECT_EQ(running->Wait(), 128 + SIGKILL);
}

TEST(TerminateProcessesByName, NoMatchAndNoNameEndNothing) {
    test::TempDir dir;
    auto other = StartCopyNamed(dir, "harmless");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(TerminateProcessesByName("nvflash-that-never-runs"), 0);
    EXPECT_EQ(TerminateProcessesByName(""), 0);
    EXPECT_FALSE(other->HasEnded());
    other->Terminate();
}

}  // namespace
}  // namespace lumo::platform
