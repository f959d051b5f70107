#pragma once

#include <optional>
#include <string>

namespace sorvane {

/// The user's persistent settings (settings.ini): a few flags and strings under the keys the
/// application uses, e.g. "recording-media-control-enabled", "groq-api-key-onboarding-dismissed",
/// "YouTubePauseController.pendingMute", "groq-api-base-url".
class Settings {
public:
    virtual ~Settings() = default;
    /// The stored value when the key holds a boolean; nullopt when absent or not a boolean.
    virtual std::optional<bool> boolValue(const std::string& key) const = 0;
    /// The stored text; nullopt when absent.
    virtual std::optional<std::string> stringValue(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void remove(const std::string& key) = 0;
};

} // namespace sorvane
