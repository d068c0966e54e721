#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace lumo::platform {
namespace {

namespace fs = std::filesystem;

// A copy of a harmless program under `name` in `folder`, running until it is ended.
std::unique_ptr<ChildProcess> StartCopyNamed(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path program = folder / name;
    fs::copy_file("/bin/sleep", program);
    SpawnRequest request;
    request.program = program.string();
    request.argv = {name, "600"};
    request.input = ChildInput::Null;
    return ChildProcess::Start(request);
}

// The child, once it says it runs. The kernel lets posix_spawn return while an exec is still
// setting up the new program's arguments and name, which a script is told by: until the child
// speaks, the process list may not see it as what it is about to be.
std::unique_ptr<ChildProcess> Running(std::unique_ptr<ChildProcess> child) {
    if (!child) return nullptr;
    std::string said;
    while (said.find('\n') == std::string::npos) {
        if (child->Read(said, 64, std::chrono::seconds(10)) != ChildProcess::ReadStatus::Data) {
            ADD_FAILURE() << "the child never said it runs: " << said;
            child->Terminate();
            return nullptr;
        }
    }
    return child;
}

// Its script says it runs, then waits on its input, which the test keeps open.
constexpr const char* kWaitingScript = "#!/bin/sh\necho running\nread line\n";

// A shell script under `name` in `folder`, run by the interpreter its first line names, as
// `argv0 script`.
std::unique_ptr<ChildProcess> StartScriptNamed(const fs::path& folder, const std::string& name,
                                               const fs::path& workingFolder = {},
                                               const std::string& asGiven = {}) {
    fs::create_directories(folder);
    const fs::path script = folder / name;
    test::WriteFile(script, kWaitingScript);
    fs::permissions(script, fs::perms::owner_all);
    SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", asGiven.empty() ? script.string() : asGiven};
    if (!workingFolder.empty()) request.workingDirectory = workingFolder.string();
    request.input = ChildInput::Pipe;
    request.output = ChildOutput::Pipe;
    return Running(ChildProcess::Start(request));
}

TEST(TerminateProcessesByName, EndsEveryProcessOfThatNameWhateverItsCase) {
    test::TempDir dir;
    const fs::path update = dir.Path() / "Update";
    auto shouting = StartCopyNamed(update, "NVFLASH");
    auto mixed = StartCopyNamed(update / "image" / "img" / "file", "nvFlash");
    auto longer = StartCopyNamed(update, "nvflash2");
    auto prefixed = StartCopyNamed(update, "old-nvflash");
    ASSERT_TRUE(shouting && mixed && longer && prefixed);

    EXPECT_EQ(TerminateProcessesByName("nvflash", update.string()), 2);

    EXPECT_EQ(shouting->Wait(), 128 + SIGKILL);
    EXPECT_EQ(mixed->Wait(), 128 + SIGKILL);
    EXPECT_FALSE(longer->HasEnded()) << "only the exact name counts";
    EXPECT_FALSE(prefixed->HasEnded());
    longer->Terminate();
    prefixed->Terminate();
}

// A program of that name anywhere but inside the folder's tree is not ours to end, however
// near it lies.
TEST(TerminateProcessesByName, OnlyProgramsInsideTheFolderTreeCount) {
    test::TempDir dir;
    const fs::path update = dir.Path() / "Update";
    fs::create_directories(update);
    struct Case {
        const char* label;
        fs::path folder;
    };
    const std::vector<Case> cases = {
        {"beside the folder", dir.Path()},
        {"a folder that only begins alike", dir.Path() / "Update2"},
        {"somewhere else", dir.Path() / "elsewhere" / "Update"},
    };
    std::vector<std::unique_ptr<ChildProcess>> outside;
    for (const Case& c : cases) {
        outside.push_back(StartCopyNamed(c.folder, "nvflash"));
        ASSERT_NE(outside.back(), nullptr) << c.label;
    }
    auto inside = StartCopyNamed(update, "nvflash");
    ASSERT_NE(inside, nullptr);

    EXPECT_EQ(TerminateProcessesByName("nvflash", update.string() + "/"), 1);
    EXPECT_EQ(inside->Wait(), 128 + SIGKILL);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(outside[i]->HasEnded()) << cases[i].label;
        outside[i]->Terminate();
    }
}

// A tool that is a script runs as its interpreter; the script it runs decides, whether it was
// given by its full path or relative to the working folder.
TEST(TerminateProcessesByName, AScriptToolIsEndedByItsScript) {
    test::TempDir dir;
    const fs::path update = dir.Path() / "Update";
    const fs::path toolFolder = update / "image" / "img" / "file";
    auto byPath = StartScriptNamed(toolFolder, "nvFlash");
    auto relative = StartScriptNamed(toolFolder, "NVFLASH", toolFolder, "./NVFLASH");
    auto outside = StartScriptNamed(dir.Path() / "elsewhere", "nvflash");
    ASSERT_TRUE(byPath && relative && outside);

    // Run through its first line, as the flash step starts it.
    SpawnRequest direct;
    direct.program = (toolFolder / "nvFlash").string();
    direct.argv = {direct.program};
    direct.input = ChildInput::Pipe;
    direct.output = ChildOutput::Pipe;
    auto throughFirstLine = Running(ChildProcess::Start(direct));
    // A program that only names the tool as its first argument is somebody else's.
    SpawnRequest holder;
    holder.program = "/usr/bin/flock";
    holder.argv = {"flock", (toolFolder / "nvFlash").string(), "/bin/sh", "-c",
                   "echo running; read line"};
    holder.input = ChildInput::Pipe;
    holder.output = ChildOutput::Pipe;
    auto holding = Running(ChildProcess::Start(holder));
    ASSERT_TRUE(throughFirstLine && holding);

    EXPECT_EQ(TerminateProcessesByName("nvflash", update.string()), 3);
    EXPECT_EQ(byPath->Wait(), 128 + SIGKILL);
    EXPECT_EQ(relative->Wait(), 128 + SIGKILL);
    EXPECT_EQ(throughFirstLine->Wait(), 128 + SIGKILL);
    EXPECT_FALSE(outside->HasEnded());
    EXPECT_FALSE(holding->HasEnded());
    outside->Terminate();
    holding->Terminate();
}

TEST(TerminateProcessesByName, AProgramReplacedOnDiskStillCounts) {
    test::TempDir dir;
    auto running = StartCopyNamed(dir.Path() / "Update", "nvflash");
    ASSERT_NE(running, nullptr);
    fs::remove(dir.Path() / "Update" / "nvflash");
    EXPECT_EQ(TerminateProcessesByName("nvflash", (dir.Path() / "Update").string()), 1);
    EXPECT_EQ(running->Wait(), 128 + SIGKILL);
}

TEST(TerminateProcessesByName, NoMatchAndNoNameEndNothing) {
    test::TempDir dir;
    auto other = StartCopyNamed(dir.Path() / "Update", "harmless");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(TerminateProcessesByName("nvflash-that-never-runs", (dir.Path() / "Update").string()),
              0);
    EXPECT_EQ(TerminateProcessesByName("", (dir.Path() / "Update").string()), 0);
    EXPECT_EQ(TerminateProcessesByName("harmless", ""), 0) << "no folder, nothing is ours";
    EXPECT_FALSE(other->HasEnded());
    other->Terminate();
}

}  // namespace
}  // namespace lumo::platform
