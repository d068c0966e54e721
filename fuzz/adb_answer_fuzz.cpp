// The adb server's answers as lumoctl reads them: every way of reading the same bytes agrees
// with itself, decides nothing before its last byte, and never waits for more than the longest
// answer adb's protocol allows.
#include <string_view>

#include "device_link/adb_server_socket.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using lumo::AdbServerReading;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const int okays : {1, 2}) {
        for (const bool bringsText : {false, true}) {
            const AdbServerReading reading = lumo::ReadAdbServerAnswer(bytes, okays, bringsText);
            const size_t longest = 4 * static_cast<size_t>(okays) + 4 + 0xFFFF;
            if (reading.state == AdbServerReading::State::Incomplete) {
                LUMO_FUZZ_CHECK(bytes.size() < longest);
                continue;
            }
            if (reading.state != AdbServerReading::State::Complete) continue;
            LUMO_FUZZ_CHECK(reading.end > 0 && reading.end <= bytes.size() &&
                            reading.end <= longest);
            LUMO_FUZZ_CHECK(reading.answer.text.size() <= 0xFFFF);
            LUMO_FUZZ_CHECK(reading.answer.outcome == lumo::AdbServerAnswer::Outcome::Done ||
                            reading.answer.outcome == lumo::AdbServerAnswer::Outcome::Refused);
            // What follows the answer is not part of it.
            const AdbServerReading exact =
                lumo::ReadAdbServerAnswer(bytes.substr(0, reading.end), okays, bringsText);
            LUMO_FUZZ_CHECK(exact.state == AdbServerReading::State::Complete &&
                            exact.end == reading.end &&
                            exact.answer.outcome == reading.answer.outcome &&
                            exact.answer.text == reading.answer.text);
            const AdbServerReading shorter =
                lumo::ReadAdbServerAnswer(bytes.substr(0, reading.end - 1), okays, bringsText);
            LUMO_FUZZ_CHECK(shorter.state == AdbServerReading::State::Incomplete);
        }
    }
    return 0;
}
