#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace sorvane {

/// A failure of the secret store. `status()` is the backend's error code for unexpectedStatus.
/// The message never contains a secret.
class KeychainStoreError : public std::runtime_error {
public:
    enum class Kind { unexpectedStatus, encodingFailed };

    static KeychainStoreError unexpectedStatus(std::int32_t status, const std::string& detail);
    static KeychainStoreError encodingFailed();

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }
    friend bool operator==(const KeychainStoreError& a, const KeychainStoreError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    KeychainStoreError(Kind kind, std::int32_t status, const std::string& message);
    Kind kind_;
    std::int32_t status_;
};

/// Generic-password items of one service name in the user's secret store (the login keyring).
class KeychainStore {
public:
    virtual ~KeychainStore() = default;
    /// Stores `key` under `account`, replacing an earlier item in one step: a failed store never
    /// loses the previous key.
    virtual void saveAPIKey(const std::string& key, const std::string& account) = 0;
    /// nullopt when there is no item, or its bytes are not UTF-8.
    virtual std::optional<std::string> loadAPIKey(const std::string& account) = 0;
    /// Removing a missing item is no error.
    virtual void deleteAPIKey(const std::string& account) = 0;
    virtual bool containsAPIKey(const std::string& account) = 0;
};

} // namespace sorvane
