#pragma once

#include "core/keys/KeychainStore.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvane {

/// A pasted key that is empty once normalised. `what()` is "APIキーが空です".
class APIKeyStoreError : public std::runtime_error {
public:
    enum class Kind { emptyKey };

    static APIKeyStoreError emptyKey();

    Kind kind() const { return kind_; }
    const char* errorDescription() const { return what(); }
    friend bool operator==(const APIKeyStoreError& a, const APIKeyStoreError& b) {
        return a.kind_ == b.kind_;
    }

private:
    APIKeyStoreError(Kind kind, const std::string& description);
    Kind kind_;
};

/// Where the Groq API key lives and which place wins: the secrets file first, then the keyring.
/// Both are read anew on every call, so a key saved or edited while the program runs is used by
/// the next recording. The key is never logged. The application's instance reads
/// `Paths::applicationDataFolder()/secrets.env` and the login keyring (see
/// platform/linux/keyring/StandardAPIKeyStore.h); tests build their own from a file and a fake.
class APIKeyStore {
public:
    static constexpr std::string_view secretsFileName = "secrets.env";
    static constexpr std::string_view secretsFileEntryName = "GROQ_API_KEY";
    static constexpr std::string_view keychainService = "com.talverd.Sorvane";
    static constexpr std::string_view keychainAccount = "groq-api-key";

    /// `keychain` must outlive the store.
    APIKeyStore(std::filesystem::path secretsFileURL, KeychainStore& keychain);

    /// `Paths::applicationDataFolder()/secrets.env`.
    static std::filesystem::path standardSecretsFileURL();

    const std::filesystem::path& secretsFileURL() const { return secretsFileURL_; }

    /// The key from the secrets file, else from the keyring, normalised; nullopt when neither gives
    /// one (a keyring failure counts as none). Writes exactly one debug-log line.
    std::optional<std::string> loadGroqAPIKey() const;
    /// True when the secrets file gives a usable key (the keyring is then not asked) or a keyring
    /// item exists for the account (whatever it holds). A keyring failure answers false. No log line.
    bool hasGroqAPIKey() const;
    /// Normalises `text` and stores it in the keyring, replacing an earlier item. Throws
    /// APIKeyStoreError::emptyKey (keyring untouched) or the keyring's KeychainStoreError.
    void saveGroqAPIKey(std::string_view text) const;

    /// The value of the first entry called `name` in the secrets file at `fileURL`, with white space
    /// and quotes removed from both ends (possibly empty); nullopt when the file is missing,
    /// unreadable, not UTF-8 or has no such entry.
    static std::optional<std::string> loadKeyFromSecretsFile(const std::filesystem::path& fileURL,
                                                             std::string_view name);
    /// The same for the contents of a secrets file already read: nullopt when they are not UTF-8
    /// or have no such entry.
    static std::optional<std::string> keyFromSecretsFileContents(std::string_view contents,
                                                                 std::string_view name);

private:
    std::optional<std::string> normalizedSecretsFileKey() const;

    std::filesystem::path secretsFileURL_;
    KeychainStore& keychain_;
};

} // namespace sorvane
