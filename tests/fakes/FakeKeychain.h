/*
 * Keeps keys in a map by account, and each operation passes through check() before it touches the
 * map, so a failing call leaves the stored items unchanged.
 */
#pragma once

#include "core/keys/KeychainStore.h"

#include <map>
#include <optional>
#include <string>

namespace sorvane::testing {

/// The keyring in memory; every call fails while `failure` is set.
class FakeKeychain final : public KeychainStore {
public:
    std::map<std::string, std::string> items;
    std::optional<KeychainStoreError> failure;
    int loads = 0;

    void saveAPIKey(const std::string& key, const std::string& account) override {
        check();
        items[account] = key;
    }
    std::optional<std::string> loadAPIKey(const std::string& account) override {
        // Counted ahead of check(), so failed loads are included.
        ++loads;
        check();
        const auto it = items.find(account);
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void deleteAPIKey(const std::string& account) override {
        check();
        // Erasing an account that has no key does nothing.
        items.erase(account);
    }
    bool containsAPIKey(const std::string& account) override {
        check();
        return items.count(account) > 0;
    }

private:
    void check() const {
        if (failure) {
            // Throws a copy and leaves failure set, so calls keep failing until the test clears
            // it.
            throw *failure;
        }
    }
};

} // namespace sorvane::testing
