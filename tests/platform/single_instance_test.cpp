#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace lumo::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("lumo-lock-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old != nullptr) saved_ = old;
        hadOld_ = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (hadOld_) {
            ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    using Outcome = SingleInstanceLock::Outcome;
    Outcome first;
    auto lock = SingleInstanceLock::Acquire("Lumo_Test_Mutex", first);
    ASSERT_EQ(first, Outcome::Acquired);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(SingleInstanceLock::PathFor("Lumo_Test_Mutex"),
              (dir_ / "Lumo_Test_Mutex.lock").string());

    Outcome second;
    EXPECT_EQ(SingleInstanceLock::Acquire("Lumo_Test_Mutex", second), nullptr);
    EXPECT_EQ(second, Outcome::HeldElsewhere);

    Outcome other;
    EXPECT_NE(SingleInstanceLock::Acquire("Lumo_Other_Mutex", other), nullptr);
    EXPECT_EQ(other, Outcome::Acquired);

    lock.reset();
    Outcome again;
    EXPECT_NE(SingleInstanceLock::Acquire("Lumo_Test_Mutex", again), nullptr);
    EXPECT_EQ(again, Outcome::Acquired);
}

TEST_F(SingleInstanceTest, UnwritableLockFolderLetsTheProgramRun) {
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "missing" / "folder").c_str(), 1);
    SingleInstanceLock::Outcome outcome;
    EXPECT_EQ(SingleInstanceLock::Acquire("Lumo_Test_Mutex", outcome), nullptr);
    EXPECT_EQ(outcome, SingleInstanceLock::Outcome::Unavailable);
}

}  // namespace
}  // namespace lumo::platform
