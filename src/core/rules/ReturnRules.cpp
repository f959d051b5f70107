/*
 * Converts a comma-separated setting to a list of window classes and back, and uses such a list to
 * decide whether a paste keeps its chosen mode. The helper listed is the one comparison behind
 * both jobs: parse drops repeats with it and withholdsReturn matches the window with it, so they
 * agree on what counts as the same class. Callers hold the list and pass it in.
 */
#include "core/rules/ReturnRules.h"

#include "core/util/Text.h"

#include <algorithm>

namespace sorvane {

namespace {

bool listed(std::string_view windowClass, const std::vector<std::string>& classes) {
    // Lowercases copies only, so the stored entries keep the spelling the user gave them.
    const std::string lower = text::asciiLowercase(windowClass);
    return std::any_of(classes.begin(), classes.end(),
                       [&](const std::string& c) { return text::asciiLowercase(c) == lower; });
}

} // namespace

std::vector<std::string> ReturnRules::parse(std::string_view setting) {
    std::vector<std::string> classes;
    while (!setting.empty()) {
        const auto comma = setting.find(',');
        // Without a comma the count is npos and substr takes the whole rest. "Slack,
        // ,slack,Element" gives "Slack" and "Element".
        const std::string_view item = text::trimmedBlanks(setting.substr(0, comma));
        if (!item.empty() && !listed(item, classes)) {
            classes.emplace_back(item);
        }
        // The last item has no comma after it. Going on would compute npos + 1, which wraps to 0,
        // remove nothing and loop forever.
        if (comma == std::string_view::npos) {
            break;
        }
        setting.remove_prefix(comma + 1);
    }
    return classes;
}

std::string ReturnRules::format(const std::vector<std::string>& classes) {
    std::string out;
    for (const std::string& c : classes) {
        const std::string_view item = text::trimmedBlanks(c);
        if (item.empty() || item.find(',') != std::string_view::npos) {
            continue; // a class name never holds a comma; one that did could not be read back
        }
        // The comma depends on what has been written, not on the position, so a skipped first item
        // leaves no leading comma.
        out += (out.empty() ? "" : ",") + std::string(item);
    }
    return out;
}

bool ReturnRules::withholdsReturn(const std::optional<std::string>& windowClass,
                                  const std::vector<std::string>& classes) {
    // An unknown or empty class matches nothing, so the chosen mode stands.
    return windowClass && !windowClass->empty() && listed(*windowClass, classes);
}

PasteMode ReturnRules::pasteMode(PasteMode chosen, const std::optional<std::string>& windowClass,
                                 const std::vector<std::string>& classes) {
    return withholdsReturn(windowClass, classes) ? PasteMode::pasteOnly : chosen;
}

const std::vector<ReturnRules::Suggestion>& ReturnRules::suggestedChatApplications() {
    static const std::vector<Suggestion> suggestions{
        {"Slack", "Slack"},
        {"Discord", "discord"},
        {"Element", "Element"},
        {"Signal", "Signal"},
        {"Telegram", "TelegramDesktop"},
        {"Mattermost", "Mattermost"},
        {"Microsoft Teams (teams-for-linux)", "teams-for-linux"},
        {"Zulip", "Zulip"},
    };
    return suggestions;
}

} // namespace sorvane
