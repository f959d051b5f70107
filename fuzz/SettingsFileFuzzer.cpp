// The reading of settings.ini. Every value read must come back unchanged once written again the
// way a setter writes it.

#include "FuzzCheck.h"
#include "platform/linux/settings/IniSettingsFile.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvane::IniSettingsFile;
    const std::map<std::string, std::string> values =
        IniSettingsFile::parse(sorvane::fuzz::bytes(data, size));
    std::string rewritten;
    for (const auto& [key, value] : values) {
        sorvane::fuzz::check(!key.empty() && key.find_first_of("=\n") == std::string::npos,
                             "a key is empty or holds '=' or a line feed");
        rewritten += key + "=" + IniSettingsFile::encodeValue(value) + "\n";
    }
    sorvane::fuzz::check(IniSettingsFile::parse(rewritten) == values,
                         "the values do not survive being written again");
    return 0;
}
