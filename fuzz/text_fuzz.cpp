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
    // A bad byte costs only itself: every ASCII byte of UTF-8 input comes out, in order.
    std::string asciiIn;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) asciiIn += c;
    }
    std::string asciiOut;
    for (const char c : ConvertEncoding(bytes, "UTF-8", "UTF-8")) {
        if (static_cast<unsigned char>(c) < 0x80) asciiOut += c;
    }
    LUMO_FUZZ_CHECK(asciiIn == asciiOut);
    (void)lumo::platform::Utf8ToAnsi(bytes, "GBK");
    return 0;
}
