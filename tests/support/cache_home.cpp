#include "tests/support/cache_home.h"

#include <gtest/gtest.h>

#include <memory>

namespace lumo::test {
namespace {

// Every test process (and the programs it starts) keeps downloads in a temporary cache of
// its own: never in the cache of the user who runs the tests, and never one another test
// filled.
class CacheHomeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { home_ = std::make_unique<TemporaryCacheHome>(); }
    void TearDown() override { home_.reset(); }

  private:
    std::unique_ptr<TemporaryCacheHome> home_;
};

[[maybe_unused]] ::testing::Environment* const kCacheHome =
    ::testing::AddGlobalTestEnvironment(new CacheHomeEnvironment);

}  // namespace
}  // namespace lumo::test
