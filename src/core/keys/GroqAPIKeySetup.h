#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

/// The rules around the Groq API key that need no platform service. Pure; any thread.
struct GroqAPIKeySetup {
    /// The Groq console's API-keys page, where a free key is created.
    static constexpr std::string_view apiKeyURL = "https://console.groq.com/keys";

    /// The key without surrounding white space, line breaks and quote characters (' and "), or
    /// nullopt when nothing is left. Characters inside the key are never touched.
    static std::optional<std::string> normalizedAPIKey(std::string_view text);

    /// Whether a normalised key has the shape of an API key: printable ASCII only, no white space
    /// (an HTTP header carries nothing else). A sentence, several words or a pasted paragraph do
    /// not.
    static bool isKeyShaped(std::string_view normalizedKey);

    /// True exactly when there is no key and the user has not dismissed the onboarding.
    static bool shouldShowOnboarding(bool hasAPIKey, bool dismissed) { return !hasAPIKey && !dismissed; }

    /// True when the value read from the secrets file (nullopt when absent) gives no usable key, so
    /// the keyring has to be asked.
    static bool shouldReadKeychainSecret(const std::optional<std::string>& secretsFileKey);
};

} // namespace sorvane
