#include "platform/process.h"

namespace lumo::test {
namespace {

// Every test process is a test run: the settings of the stand-in programs it starts
// ("LUMO_FAKE_…") reach them, and our own programs get all of ours.
[[maybe_unused]] const bool kTestSettingsPassed = [] {
    platform::PassTestSettingsToChildren("LUMO_FAKE_");
    return true;
}();

}  // namespace
}  // namespace lumo::test
