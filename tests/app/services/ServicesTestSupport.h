#pragma once

// Shared by the tests of the application's services: a private data and config folder for the
// whole test process, and settings in a map. The debug log's capture is fakes/LogCapture.h.

#include "app/platform/Settings.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sorvane::testing {

/// The folder that XDG_DATA_HOME points at for this test process (set before any test runs, so
/// DebugLog and the key store never touch the developer's own files).
const std::filesystem::path& privateDataHome();
/// The same for XDG_CONFIG_HOME.
const std::filesystem::path& privateConfigHome();

/// Settings kept in a plain map of strings (a boolean is never set).
class MapSettings final : public Settings {
public:
    std::map<std::string, std::string> values;
    std::optional<bool> boolValue(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> stringValue(const std::string& key) const override {
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void setBool(const std::string& key, bool value) override { values[key] = value ? "true" : "false"; }
    void setString(const std::string& key, const std::string& value) override { values[key] = value; }
    void remove(const std::string& key) override { values.erase(key); }
};

} // namespace sorvane::testing
