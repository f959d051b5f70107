/*
 * One map holds both kinds of setting, so a key has a single value of a single type: setString on
 * a key that held a bool replaces the bool. Reading a key as the other type gives the same absent
 * answer as a missing key.
 */
#pragma once

#include "app/platform/Settings.h"

#include <map>
#include <string>
#include <variant>

namespace sorvane::fakes {

/// Settings kept in memory.
class FakeSettings final : public Settings {
public:
    std::optional<bool> boolValue(const std::string& key) const override {
        const auto it = values_.find(key);
        // The type check must come before std::get, which throws when the variant holds the other
        // type.
        if (it == values_.end() || !std::holds_alternative<bool>(it->second)) {
            return std::nullopt;
        }
        return std::get<bool>(it->second);
    }
    std::optional<std::string> stringValue(const std::string& key) const override {
        const auto it = values_.find(key);
        if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) {
            return std::nullopt;
        }
        return std::get<std::string>(it->second);
    }
    void setBool(const std::string& key, bool value) override { values_[key] = value; }
    void setString(const std::string& key, const std::string& value) override { values_[key] = value; }
    void remove(const std::string& key) override { values_.erase(key); }

private:
    std::map<std::string, std::variant<bool, std::string>> values_;
};

} // namespace sorvane::fakes
