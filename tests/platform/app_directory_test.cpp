/*
 * Checks that the reported application folder ends in a slash, so a file name can be appended
 * directly, and contains this test program.
 */
#include "platform/app_directory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumo::platform {
namespace {

TEST(AppDirectory, IsTheFolderOfTheRunningProgramWithATrailingSlash) {
    const std::string dir = GetAppDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // This test program lives there.
    EXPECT_TRUE(std::filesystem::exists(dir + "lumo_platform_tests"));
}

}  // namespace
}  // namespace lumo::platform
