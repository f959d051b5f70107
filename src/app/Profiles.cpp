/*
 * Builds the list of selectable voice profiles and maps the saved setting to a position in it. The
 * built-in profile sits at index 0 and is the answer whenever the setting or the stored profiles
 * cannot be used. A menu choice makes a round trip: choiceID turns an index into text, choose
 * stores that text, and the next load finds the index again.
 */
#include "app/Profiles.h"

#include "app/Paths.h"
#include "core/pipeline/ProfileStore.h"
#include "core/util/Text.h"

#include <exception>
#include <system_error>

namespace sorvane::Profiles {

namespace {

// Takes over the stored id before comparing, because ids would otherwise always differ. A stored
// profile with any other compared difference stays in the list.
bool isBuiltInCopy(const VoiceProfile& profile) {
    VoiceProfile builtIn = VoiceProfile::defaultJapanese();
    builtIn.id = profile.id;
    return profile == builtIn;
}

} // namespace

Choices load(const Settings& settings, const std::filesystem::path& configFolder) {
    Choices choices;
    choices.profiles.push_back(VoiceProfile::defaultJapanese());

    const ProfileStore store(configFolder);
    std::error_code error;
    // The existence test comes first because the store would create a missing file. With the
    // error_code overload a failing test gives false instead of throwing, and the file then counts
    // as absent.
    const bool exists = std::filesystem::exists(store.fileURL(), error);
    if (exists) {
        try {
            // An existing file is only read: the store writes only when the file is missing.
            for (VoiceProfile& profile : store.loadProfiles()) {
                if (!isBuiltInCopy(profile)) {
                    choices.profiles.push_back(std::move(profile));
                }
            }
        } catch (const std::exception& failure) {
            choices.problem = text::concat({"profiles.json cannot be used (", failure.what(), ")"});
            choices.fileUnusable = true;
        }
    }

    const std::optional<std::string> wanted = settings.stringValue(profileIDKey);
    const std::string id = wanted ? text::trimWhitespaceAndNewlines(*wanted) : std::string();
    if (id.empty()) {
        return choices;
    }
    const std::optional<UUID> uuid = UUID::parse(id);
    // Starts at 1 because the built-in profile is never saved by id. Text that is not a UUID skips
    // the loop, and of two profiles with the same id the first wins. The id of a copy left out
    // above is not found either.
    for (std::size_t i = 1; uuid && i < choices.profiles.size(); ++i) {
        if (choices.profiles[i].id == *uuid) {
            choices.chosen = i;
            return choices;
        }
    }
    // A file problem is kept, as it is the likely reason why the id was not found.
    if (!choices.problem) {
        choices.problem = text::concat({"profile-id=", id, " names no profile of profiles.json"});
    }
    return choices;
}

Choices load(const Settings& settings) {
    return load(settings, Paths::configFolder());
}

std::string choiceID(const Choices& choices, std::size_t index) {
    return index == 0 ? std::string() : choices.profiles.at(index).id.uuidString();
}

void choose(Settings& settings, const std::string& choiceID) {
    if (choiceID.empty()) {
        settings.remove(profileIDKey);
    } else {
        settings.setString(profileIDKey, choiceID);
    }
}

} // namespace sorvane::Profiles
