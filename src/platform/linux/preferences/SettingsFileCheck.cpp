/*
 * Works out what to tell the user about a settings.ini that is only partly usable. Two independent
 * checks feed the message: unreadableLines() scans the raw text for lines of no known form, and
 * unusableValues() asks the parsed Settings which values do not convert. notice() reads the file,
 * runs both and joins their results, so a file can be reported for its form, its values or both.
 * Nothing is stored between calls.
 */
#include "platform/linux/preferences/SettingsFileCheck.h"

#include "app/HotkeySettings.h"
#include "core/util/RegularFile.h"

namespace sorvane {

namespace {

// Carriage return counts as blank, so lines ending in CRLF are judged like those ending in LF. The
// result is a view into the caller's text, not a copy.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

std::vector<int> SettingsFileCheck::unreadableLines(std::string_view text) {
    std::vector<int> lines;
    if (text.find('\0') != std::string_view::npos) {
        return {1};
    }
    // A UTF-8 byte order mark is dropped, or a first line such as `[general]` would begin with its
    // bytes and be reported.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t lf = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, lf));
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || trimmed(line.substr(0, equals)).empty()) {
            lines.push_back(number);
        }
    }
    return lines;
}

std::vector<std::string> SettingsFileCheck::unusableValues(const Settings& settings,
                                                           const HotkeySettings::KeyNameCheck& knownKeyName) {
    std::vector<std::string> keys;
    for (const HotkeySettings::Definition& definition : HotkeySettings::definitions()) {
        bool invalid = false;
        // The chord returned is not needed; the call is made for the `invalid` flag alone.
        HotkeySettings::chord(settings, definition.action, &invalid, knownKeyName);
        if (invalid) {
            keys.emplace_back(definition.settingKey);
        }
    }
    // An unset key is fine, and so is a stored false, since the optional then holds a value. Only
    // text that is present but gives no boolean is reported.
    if (const std::optional<std::string> media = settings.stringValue("recording-media-control-enabled");
        media && !settings.boolValue("recording-media-control-enabled")) {
        keys.emplace_back("recording-media-control-enabled");
    }
    return keys;
}

std::string SettingsFileCheck::notice(const std::filesystem::path& file, const Settings& settings,
                                      const HotkeySettings::KeyNameCheck& knownKeyName) {
    const RegularFileRead read = readRegularFile(file, 1024 * 1024);
    std::string notice;
    if (read.outcome == RegularFileRead::Outcome::read) {
        const std::vector<int> lines = unreadableLines(read.text);
        if (!lines.empty()) {
            std::string numbers;
            for (std::size_t i = 0; i < lines.size() && i < 5; ++i) {
                numbers += (i == 0 ? "" : ", ") + std::to_string(lines[i]);
            }
            if (lines.size() > 5) {
                numbers += " …";
            }
            notice = "settings.ini に読めない行があります（" + numbers +
                     " 行目）。その行は無視して既定値で表示しています。保存してもその行は変えずに残します。";
        }
    } else if (read.outcome != RegularFileRead::Outcome::openFailed) {
        // A file that cannot be opened gives no message here, because having no settings.ini yet
        // is normal; any other failed outcome does.
        notice = "settings.ini を読めません。既定値で表示しています。";
    }
    const std::vector<std::string> unusable = unusableValues(settings, knownKeyName);
    if (!unusable.empty()) {
        std::string keys;
        for (const std::string& key : unusable) {
            keys += (keys.empty() ? "" : ", ") + key;
        }
        notice += (notice.empty() ? "" : "\n") + std::string("使えない値の設定（") + keys +
                  "）は既定値で表示しています。";
    }
    return notice;
}

} // namespace sorvane
