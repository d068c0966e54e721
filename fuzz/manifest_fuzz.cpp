// The manifest reader on any bytes: the file lists stay bounded and every section answers.
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "updater_engine/update_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumo::updater;
    const UpdateManifest manifest(
        IniFile::Parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    for (const uint16_t language : {uint16_t{1033}, uint16_t{2052}}) {
        const auto flash = manifest.FlashFiles(language);
        // The list ends after the first missing section: never longer than the sections there.
        LUMO_FUZZ_CHECK(flash.sections.size() <= manifest.Ini().Sections().size() + 2);
        for (const std::string& section : flash.sections) (void)manifest.File(section);
        const auto ota = manifest.OtaFiles(manifest.OfferedVersion(), language);
        LUMO_FUZZ_CHECK(ota.sections.size() <= manifest.Ini().Sections().size() + 2);
    }
    return 0;
}
