#pragma once

#include "core/keys/KeychainStore.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace sorvane {

/// KeychainStore over the Secret Service (libsecret): the items of the schema named `service`,
/// told apart by the attribute "account", in the default collection (the login keyring).
///
/// No call hangs: each one runs libsecret's asynchronous API on a private GLib main context and
/// gives up after `timeout`. A missing session bus, a missing Secret Service, a service that never
/// answers or a locked keyring that would wait for a password prompt therefore ends, within that
/// time, in KeychainStoreError::unexpectedStatus carrying the GError code (G_IO_ERROR_TIMED_OUT
/// for the time-out) and a readable message. No message ever contains a secret.
///
/// Calls on one instance are serialised; the instance may be used from any thread.
class SecretServiceKeychainStore final : public KeychainStore {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{5000};

    explicit SecretServiceKeychainStore(std::string service,
                                        std::chrono::milliseconds timeout = defaultTimeout);
    ~SecretServiceKeychainStore() override;
    SecretServiceKeychainStore(const SecretServiceKeychainStore&) = delete;
    SecretServiceKeychainStore& operator=(const SecretServiceKeychainStore&) = delete;

    const std::string& service() const;

    /// Creates the item or replaces the existing one of the same account in one step (the Secret
    /// Service's CreateItem with replace), so a failed store leaves the previous key in place.
    /// The value is stored as "text/plain" UTF-8 bytes. A key that is not UTF-8 throws
    /// encodingFailed before the keyring is touched.
    void saveAPIKey(const std::string& key, const std::string& account) override;
    /// nullopt when there is no item or its bytes are not UTF-8. May unlock the keyring, which
    /// counts against the time limit.
    std::optional<std::string> loadAPIKey(const std::string& account) override;
    void deleteAPIKey(const std::string& account) override;
    /// Whether an item exists, locked or not; never unlocks and never reads the secret.
    bool containsAPIKey(const std::string& account) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sorvane
