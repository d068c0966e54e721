// The INI reader on any bytes: every lookup answers, and a value is never longer than the cut.
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "updater_engine/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using lumo::updater::IniFile;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const IniFile ini = IniFile::Parse(bytes);
    size_t asked = 0;
    for (const IniFile::Section& section : ini.Sections()) {
        LUMO_FUZZ_CHECK(ini.FindSection(section.name) != nullptr);
        for (size_t i = 0; i < section.entryCount && asked < 64; ++i, ++asked) {
            const std::string value = ini.GetString(section.name, "Name");
            LUMO_FUZZ_CHECK(value.size() <= IniFile::kMaxValueChars * 4);
            (void)ini.GetInt(section.name, "Size");
        }
    }
    (void)ini.GetString("COMMON", "FileCount");
    return 0;
}
