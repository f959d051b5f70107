#pragma once

#include "core/keys/KeychainStore.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvane {

/// A pasted key that is empty once normalised ("APIキーが空です"), or that is not shaped like a
/// key (white space inside, characters an API key never has).
class APIKeyStoreError : public std::runtime_error {
public:
    enum class Kind { emptyKey, malformedKey };

    static APIKeyStoreError emptyKey();
    static APIKeyStoreError malformedKey();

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
/// the next recording. The key is never logged. A secrets file that other users can read is still
/// used; the first key lookup of a process logs a warning then (see `secretsFileWarning`). The application's
/// instance reads `Paths::applicationDataFolder()/secrets.env` and the login keyring (see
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
    /// one (a keyring failure counts as none). Writes exactly one debug-log line, and before it, on
    /// the first call of a process only, the warning of a secrets file others can read or change.
    std::optional<std::string> loadGroqAPIKey() const;
    /// True when the secrets file gives a usable key (the keyring is then not asked) or a keyring
    /// item exists for the account (whatever it holds). A keyring failure answers false. No log line.
    bool hasGroqAPIKey() const;
    /// Where the Groq API key is found, as `hasGroqAPIKey` looks: the secrets file, else the
    /// keyring; none when neither gives one. No log line, never prompts.
    enum class KeySource { none, secretsFile, keyring };
    KeySource groqAPIKeySource() const;
    /// In Japanese, for the key status: where the key is found (the secrets file's path, or the
    /// login keyring), e.g. "保存先: ログインキーリング"; empty when there is none.
    std::string groqAPIKeyPlace() const;
    /// Normalises `text` and stores it in the keyring, replacing an earlier item. Throws
    /// APIKeyStoreError::emptyKey or malformedKey (keyring untouched) or the keyring's
    /// KeychainStoreError.
    void saveGroqAPIKey(std::string_view text) const;

    /// A key is stored for one server. The Groq service's key (serverOrigin nullopt) is the one
    /// above: the secrets file, then the keyring item "groq-api-key". The key of any other server
    /// lives in the keyring item of its origin alone, "groq-api-key@" + origin (e.g.
    /// "groq-api-key@https://stt.example.org:8443"), so a key stored for one server is never
    /// found for another, and the item's name says where it may go.
    static std::string keychainAccountFor(const std::optional<std::string>& serverOrigin);
    /// loadGroqAPIKey for the server; for another origin the log lines name it.
    std::optional<std::string> loadAPIKey(const std::optional<std::string>& serverOrigin) const;
    bool hasAPIKey(const std::optional<std::string>& serverOrigin) const;
    void saveAPIKey(std::string_view text, const std::optional<std::string>& serverOrigin) const;

    /// The value of the first entry called `name` in the secrets file at `fileURL`, with white space
    /// and quotes removed from both ends (possibly empty); nullopt when the file is missing,
    /// unreadable, not UTF-8 or has no such entry.
    static std::optional<std::string> loadKeyFromSecretsFile(const std::filesystem::path& fileURL,
                                                             std::string_view name);
    /// The same for the contents of a secrets file already read: nullopt when they are not UTF-8
    /// or have no such entry.
    static std::optional<std::string> keyFromSecretsFileContents(std::string_view contents,
                                                                 std::string_view name);

    /// The permission bits (such as 0644) of the secrets file at `fileURL` when users other than
    /// its owner have any access to it (group or others: reading it shows the key, writing it
    /// swaps in another); nullopt when only the owner has, or when there is no such file. The
    /// file is still read: this only warns.
    static std::optional<unsigned> exposedSecretsFileMode(const std::filesystem::path& fileURL);
    /// For the log: "secrets.env is readable by other users (mode 0644): run chmod 600 '<path>'"
    /// ("can be changed by other users" when they may write but not read it); nullopt when the
    /// file is private or absent. Never holds the key.
    std::optional<std::string> secretsFileWarning() const;
    /// The same for the user, in Japanese (key status, diagnostics).
    std::optional<std::string> secretsFileNotice() const;
    /// Test hook: the next key lookup logs the warning of an exposed secrets file again.
    static void resetSecretsFileWarningForTesting();

private:
    std::optional<std::string> normalizedSecretsFileKey() const;

    std::filesystem::path secretsFileURL_;
    KeychainStore& keychain_;
};

} // namespace sorvane
