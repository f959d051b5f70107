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
/// gives up after `timeout`. A missing session bus, a missing Secret Service or a service that
/// never answers therefore ends, within that time, in KeychainStoreError::unexpectedStatus
/// carrying the GError code (G_IO_ERROR_TIMED_OUT for the time-out) and a readable message. No
/// message ever contains a secret.
///
/// The one exception is reading an item that is locked (the login keyring is locked): then the
/// Secret Service shows its unlock prompt, and loadAPIKey waits for the user's answer for up to
/// `promptTimeout` (a few minutes: long enough to type a password, short enough that a prompt
/// nobody sees cannot hold the caller for ever). Past it the lookup fails with a time-out but the
/// prompt stays open (withdrawing it makes gnome-keyring 42 abort): the user can still answer it,
/// and the next lookup waits for that prompt rather than opening another. Call it off the main
/// thread. A dismissed prompt reads as no key.
///
/// Calls on one instance are serialised, except that an unlock prompt waits aside: other calls go
/// on meanwhile, and a second load that meets a locked item waits for the first prompt to be
/// answered (one prompt at a time). The instance may be used from any thread.
class SecretServiceKeychainStore final : public KeychainStore {
public:
    /// The limit of every call that cannot prompt.
    static constexpr std::chrono::milliseconds defaultTimeout{5000};
    /// How long an unlock prompt may stay open.
    static constexpr std::chrono::milliseconds defaultPromptTimeout{std::chrono::minutes(5)};

    explicit SecretServiceKeychainStore(std::string service,
                                        std::chrono::milliseconds timeout = defaultTimeout,
                                        std::chrono::milliseconds promptTimeout = defaultPromptTimeout);
    ~SecretServiceKeychainStore() override;
    SecretServiceKeychainStore(const SecretServiceKeychainStore&) = delete;
    SecretServiceKeychainStore& operator=(const SecretServiceKeychainStore&) = delete;

    const std::string& service() const;

    /// Creates the item or replaces the existing one of the same account in one step (the Secret
    /// Service's CreateItem with replace), so a failed store leaves the previous key in place.
    /// The value is stored as "text/plain" UTF-8 bytes. A key that is not UTF-8 throws
    /// encodingFailed before the keyring is touched.
    void saveAPIKey(const std::string& key, const std::string& account) override;
    /// nullopt when there is no item, its bytes are not UTF-8, or it is locked and the user
    /// dismissed the unlock prompt. Connecting, searching and reading have the short limit; an
    /// open unlock prompt has `promptTimeout`.
    std::optional<std::string> loadAPIKey(const std::string& account) override;
    void deleteAPIKey(const std::string& account) override;
    /// Whether an item exists, locked or not; never unlocks and never reads the secret.
    bool containsAPIKey(const std::string& account) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sorvane
