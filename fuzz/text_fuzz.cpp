// The text conversions on any bytes: the result is always valid UTF-8, and converting valid
// UTF-8 changes nothing.
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/text_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using lumo::platform::ConvertEncoding;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const char* from : {"UTF-8", "UTF-16LE", "UTF-16BE", "GBK"}) {
        const std::string utf8 = ConvertEncoding(bytes, from, "UTF-8");
        LUMO_FUZZ_CHECK(ConvertEncoding(utf8, "UTF-8", "UTF-8") == utf8);
        // Every refused byte costs one mark at most: nothing grows beyond three bytes per byte.
        LUMO_FUZZ_CHECK(utf8.size() <= 3 * bytes.size() + 3);
    }
    (void)lumo::platform::Utf8ToAnsi(bytes, "GBK");
    return 0;
}
