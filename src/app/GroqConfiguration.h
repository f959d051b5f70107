#pragma once

#include "app/platform/Settings.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace sorvane {

/// The configured API base URL is not one the key may be sent to.
class GroqConfigurationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where the Groq requests go. Any server that speaks the same OpenAI-compatible endpoints can
/// stand in for the Groq service.
namespace GroqConfiguration {

inline constexpr const char* baseURLEnvironmentVariable = "SORVANE_GROQ_BASE_URL";
inline constexpr const char* baseURLSettingKey = "groq-api-base-url";

/// The environment variable SORVANE_GROQ_BASE_URL when set and not empty, else the setting
/// "groq-api-base-url" when present and not empty, else GroqEndpoint::defaultBaseURL. Surrounding
/// white space is ignored. Throws GroqConfigurationError when the chosen value is not an absolute
/// https URL, or an http URL of a loopback host (127.0.0.0/8, localhost, [::1]): the API key goes
/// with every request and is never sent unencrypted over a network.
std::string apiBaseURL(const Settings& settings);

/// The same choice from the raw values (nullptr / nullopt when absent).
std::string apiBaseURL(const char* environmentValue, const std::optional<std::string>& settingValue);

/// Throws GroqConfigurationError unless `url` is acceptable as above; the message names the URL's
/// origin (the URL never carries the key).
void validateBaseURL(const std::string& url);
/// The same rules for a full endpoint URL read from the setting `settingKey` (named in the message).
void validateEndpointURL(const std::string& url, const std::string& settingKey);

} // namespace GroqConfiguration

} // namespace sorvane
