// The trust check on any signature line and manifest: base64 reads back as written, and no
// bytes verify without the private key. Input: the signature file's text up to the first line
// end, the manifest after it.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "updater_engine/manifest_trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumo::updater;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string_view signature = input.substr(0, end);
    const std::string_view manifest =
        end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    // Whatever decodes is the one text of its bytes.
    std::vector<uint8_t> bytes;
    if (Base64Decode(signature, bytes)) {
        const std::string again = Base64Encode(bytes.data(), bytes.size());
        LUMO_FUZZ_CHECK(signature.find(again) != std::string_view::npos);
        LUMO_FUZZ_CHECK(Base64Decode(again, bytes) &&
                        Base64Encode(bytes.data(), bytes.size()) == again);
    }

    // A key whose private half nobody holds; its state folder cannot be written.
    TrustOptions options;
    options.keys = {"0Mh2rPe1m9kWq8xZ4t7YvB3nC6uJ5aL2dF8gH1jK0sE=",
                    signature.empty() ? "" : std::string(signature)};
    options.appDirectory = "/nonexistent/lumo-fuzz/";
    options.nowSeconds = [] { return int64_t{1'700'000'000}; };
    LUMO_FUZZ_CHECK(CheckManifest("UpdateConfig.ini", manifest, signature, options) !=
                    ManifestTrust::Trusted);
    return 0;
}
