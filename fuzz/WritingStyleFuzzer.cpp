// The writing-style settings and the styling itself. The input is settings.ini text, a NUL byte,
// then a transcript (without a NUL, the whole input is both). Styling must give valid UTF-8, leave
// the text alone under the default style, and be idempotent.

#include "FuzzCheck.h"
#include "core/text/WritingStyle.h"
#include "core/util/Text.h"
#include "platform/linux/settings/IniSettingsFile.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = sorvane::fuzz::bytes(data, size);
    const std::size_t nul = input.find('\0');
    const std::string_view settingsText = input.substr(0, nul);
    const std::string_view transcript = nul == std::string_view::npos ? input : input.substr(nul + 1);

    const std::map<std::string, std::string> values = sorvane::IniSettingsFile::parse(settingsText);
    const sorvane::WritingStyle::Reading reading =
        sorvane::WritingStyle::read([&](const std::string& key) -> std::optional<std::string> {
            const auto it = values.find(key);
            return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    const sorvane::WritingStyle& style = reading.style;

    const std::string once = style.apply(transcript);
    if (style.leavesTextUnchanged()) {
        sorvane::fuzz::check(once == transcript, "the default style changed the text");
        return 0;
    }
    sorvane::fuzz::check(sorvane::text::isValidUTF8(once), "styling gave invalid UTF-8");
    sorvane::fuzz::check(style.apply(once) == once, "styling a styled text changed it again");
    return 0;
}
