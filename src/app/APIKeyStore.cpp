/*
 * Finds, checks and stores API keys in a secrets file and a keyring. A lookup of the Groq key
 * parses the file first and asks the keyring when that yields no usable key; the key of another
 * origin is sought in the keyring alone. Saving goes to the keyring only. Keyring failures count
 * as no key on lookup but reach the caller on save. The strings that held key text on the way are
 * wiped after use, and one process-wide flag keeps the warning about an exposed file from
 * repeating.
 */
#include "app/APIKeyStore.h"

#include "app/DebugLog.h"
#include "app/Paths.h"
#include "core/keys/GroqAPIKeySetup.h"
#include "core/util/SecureClear.h"
#include "core/util/Text.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvane {

namespace {

// A secrets file is a few lines; anything this large is not one and is not read.
constexpr std::size_t maximumSecretsFileBytes = 1024 * 1024;

/// The whole file, or nullopt when it is missing, not a regular file, unreadable or too large.
/// Opened without blocking, so a FIFO at the path cannot stall the caller.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal at this path from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asked of the open descriptor, not the path, so the file examined is the one read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > maximumSecretsFileBytes) {
        return std::nullopt;
    }
    std::string contents;
    // Room for the whole file at once: a buffer that grew would leave copies of the key behind.
    contents.reserve(static_cast<std::size_t>(info.st_size) + 1);
    // This holds key text too, so each way out of the loop wipes it.
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            explicit_bzero(buffer, sizeof buffer);
            secureClear(contents);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        // The file can grow after fstat, so the limit is checked again before each append.
        if (contents.size() + static_cast<std::size_t>(n) > maximumSecretsFileBytes) {
            explicit_bzero(buffer, sizeof buffer);
            secureClear(contents);
            return std::nullopt;
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    explicit_bzero(buffer, sizeof buffer);
    return contents;
}

// Shared by every store in the process, and atomic because lookups may run on several threads.
std::atomic<bool>& secretsFileWarningLogged() {
    static std::atomic<bool> logged{false};
    return logged;
}

/// The path as one word for a POSIX shell: in single quotes, each ' written as '\''.
std::string shellQuoted(const std::string& text) {
    // For example, it's becomes 'it'\''s': the quote closes, an escaped ' follows, and the quote
    // opens again.
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Removes any run of either quote from both ends without pairing them: "'abc" gives abc, and a
// lone quote gives an empty view. The result points into the argument.
std::string_view stripQuotes(std::string_view s) {
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!s.empty() && isQuote(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isQuote(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

APIKeyStoreError::APIKeyStoreError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

APIKeyStoreError APIKeyStoreError::emptyKey() {
    return APIKeyStoreError(Kind::emptyKey, "APIキーが空です");
}

APIKeyStoreError APIKeyStoreError::malformedKey() {
    return APIKeyStoreError(
        Kind::malformedKey,
        "APIキーの形式ではありません（空白や改行、英数字と記号以外の文字が含まれています）");
}

APIKeyStore::APIKeyStore(std::filesystem::path secretsFileURL, KeychainStore& keychain)
    : secretsFileURL_(std::move(secretsFileURL)), keychain_(keychain) {}

std::filesystem::path APIKeyStore::standardSecretsFileURL() {
    return Paths::applicationDataFolder() / secretsFileName;
}

std::optional<std::string> APIKeyStore::loadKeyFromSecretsFile(const std::filesystem::path& fileURL,
                                                               std::string_view name) {
    std::optional<std::string> contents = readSmallRegularFile(fileURL);
    if (!contents) {
        return std::nullopt;
    }
    // The returned key is a string of its own, built before this wipe runs, so clearing the
    // contents does not touch it.
    const ClearOnExit wipeContents(*contents);
    return keyFromSecretsFileContents(*contents, name);
}

std::optional<std::string> APIKeyStore::keyFromSecretsFileContents(std::string_view contents,
                                                                   std::string_view name) {
    // The whole file is judged at once: one bad byte, even in a comment line, means no key is
    // read.
    if (!text::isValidUTF8(contents)) {
        return std::nullopt;
    }
    std::string_view remaining = contents;
    // A byte-order mark, as some editors write, is not part of the first line.
    if (remaining.substr(0, 3) == "\xEF\xBB\xBF") {
        remaining.remove_prefix(3);
    }
    while (!remaining.empty()) {
        const std::size_t lf = remaining.find('\n');
        const std::string_view rawLine = remaining.substr(0, lf);
        // A last line without a line feed leaves nothing remaining, which ends the loop after it.
        remaining = lf == std::string_view::npos ? std::string_view() : remaining.substr(lf + 1);

        std::string line = text::trimWhitespaceAndNewlines(rawLine); // also drops the CR of CRLF
        const ClearOnExit wipeLine(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Splits at the first '=', so a value may hold more of them: KEY = "a=b" gives a=b. A line
        // starting with "export " does not match, as that word becomes part of the name, and a #
        // after the value stays in it.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        if (text::trimWhitespaceAndNewlines(std::string_view(line).substr(0, equals)) != name) {
            continue;
        }
        // The first entry of that name ends the search, even when its value is empty.
        std::string value = text::trimWhitespaceAndNewlines(std::string_view(line).substr(equals + 1));
        // Copied before value is cleared, since stripQuotes returns a view into it. White space
        // inside the quotes is kept here: " abc " keeps its spaces until normalisation.
        std::string result(stripQuotes(value));
        secureClear(value);
        return result;
    }
    return std::nullopt;
}

std::optional<unsigned> APIKeyStore::exposedSecretsFileMode(const std::filesystem::path& fileURL) {
    struct stat info {};
    // stat follows symbolic links, so the mode judged is that of the file the link leads to.
    if (::stat(fileURL.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    // 0600 leaves no bits here and is private; 0640 leaves 0040 and is reported.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        return std::nullopt;
    }
    // Drops the file type bits: 0100644 becomes 0644.
    return static_cast<unsigned>(info.st_mode & 07777);
}

std::optional<std::string> APIKeyStore::secretsFileWarning() const {
    const std::optional<unsigned> mode = exposedSecretsFileMode(secretsFileURL_);
    if (!mode) {
        return std::nullopt;
    }
    // Either read bit decides the wording: 0644 is readable, 0620 can only be changed.
    const bool readable = (*mode & (S_IRGRP | S_IROTH)) != 0;
    // The temporary strings behind the c_str() calls live until this full expression ends, so the
    // pointers hold while format runs.
    return text::format("%s %s by other users (mode %04o): run chmod 600 %s",
                        secretsFileURL_.filename().c_str(), readable ? "is readable" : "can be changed",
                        *mode, shellQuoted(secretsFileURL_.string()).c_str());
}

std::optional<std::string> APIKeyStore::secretsFileNotice() const {
    const std::optional<unsigned> mode = exposedSecretsFileMode(secretsFileURL_);
    if (!mode) {
        return std::nullopt;
    }
    // The same test as in secretsFileWarning; change both together, or the log and the user are
    // told different things.
    const bool readable = (*mode & (S_IRGRP | S_IROTH)) != 0;
    return text::format("%s は他のユーザーも%s (モード %04o)。chmod 600 %s を実行してください",
                        secretsFileURL_.filename().c_str(), readable ? "読み取れます" : "書き換えられます",
                        *mode, shellQuoted(secretsFileURL_.string()).c_str());
}

void APIKeyStore::resetSecretsFileWarningForTesting() {
    secretsFileWarningLogged().store(false);
}

std::optional<std::string> APIKeyStore::normalizedSecretsFileKey() const {
    std::optional<std::string> raw = loadKeyFromSecretsFile(secretsFileURL_, secretsFileEntryName);
    if (!raw) {
        return std::nullopt;
    }
    const ClearOnExit wipeRaw(*raw);
    // An entry with an empty value, such as GROQ_API_KEY="", normalises to nullopt, so the lookup
    // goes on to the keyring.
    return GroqAPIKeySetup::normalizedAPIKey(*raw);
}

std::string APIKeyStore::keychainAccountFor(const std::optional<std::string>& serverOrigin) {
    // Loading, checking and saving must agree on this name; with another format, keys already
    // stored would no longer be found.
    return serverOrigin ? std::string(keychainAccount) + "@" + *serverOrigin : std::string(keychainAccount);
}

std::optional<std::string> APIKeyStore::loadAPIKey(const std::optional<std::string>& serverOrigin) const {
    if (!serverOrigin) {
        return loadGroqAPIKey();
    }
    // Declared outside the try, so that after a keyring failure it is still empty and the log line
    // below is written all the same.
    std::optional<std::string> key;
    try {
        std::optional<std::string> stored = keychain_.loadAPIKey(keychainAccountFor(serverOrigin));
        if (stored) {
            const ClearOnExit wipeStored(*stored);
            key = GroqAPIKeySetup::normalizedAPIKey(*stored);
        }
    } catch (const std::exception&) {
        // As for the Groq key: a failing keyring counts as no key.
    }
    DebugLog::write((key ? "loaded API key from Keychain origin=" : "API key not found origin=") +
                    *serverOrigin);
    return key;
}

bool APIKeyStore::hasAPIKey(const std::optional<std::string>& serverOrigin) const {
    if (!serverOrigin) {
        return hasGroqAPIKey();
    }
    try {
        // Only the item's existence is asked, so this can be true while loadAPIKey finds nothing
        // usable in it.
        return keychain_.containsAPIKey(keychainAccountFor(serverOrigin));
    } catch (const std::exception&) {
        return false;
    }
}

void APIKeyStore::saveAPIKey(std::string_view text, const std::optional<std::string>& serverOrigin) const {
    std::optional<std::string> key = GroqAPIKeySetup::normalizedAPIKey(text);
    if (!key) {
        throw APIKeyStoreError::emptyKey();
    }
    const ClearOnExit wipeKey(*key);
    // Runs on the normalised key, so white space around a pasted key is no fault but white space
    // inside it is. Both checks come before the keyring is touched, leaving an earlier key in
    // place when they throw.
    if (!GroqAPIKeySetup::isKeyShaped(*key)) {
        throw APIKeyStoreError::malformedKey();
    }
    // Not caught, unlike on lookup: the caller must learn that the key was not saved.
    keychain_.saveAPIKey(*key, keychainAccountFor(serverOrigin));
}

std::optional<std::string> APIKeyStore::loadGroqAPIKey() const {
    // Once per process, the first time the key is looked up while others can read the file.
    if (!secretsFileWarningLogged().load()) {
        // The flag is set only once there is a warning, so a file that becomes exposed later is
        // still reported. If two threads get here together, exchange lets one of them log.
        if (const std::optional<std::string> warning = secretsFileWarning();
            warning && !secretsFileWarningLogged().exchange(true)) {
            DebugLog::write("warning " + *warning);
        }
    }
    if (std::optional<std::string> key = normalizedSecretsFileKey()) {
        DebugLog::write("loaded Groq API key from secrets file");
        return key;
    }
    std::optional<std::string> key;
    try {
        // The same account keychainAccountFor gives for nullopt, which is where saveGroqAPIKey
        // puts the key.
        std::optional<std::string> stored = keychain_.loadAPIKey(std::string(keychainAccount));
        if (stored) {
            const ClearOnExit wipeStored(*stored);
            key = GroqAPIKeySetup::normalizedAPIKey(*stored);
        }
    } catch (const std::exception&) {
        // A missing, locked or failing keyring counts as no key; the caller reports the missing key.
    }
    if (key) {
        DebugLog::write("loaded Groq API key from Keychain");
        return key;
    }
    DebugLog::write("Groq API key not found");
    return std::nullopt;
}

bool APIKeyStore::hasGroqAPIKey() const {
    return groqAPIKeySource() != KeySource::none;
}

APIKeyStore::KeySource APIKeyStore::groqAPIKeySource() const {
    // The key is read and normalised in full, as an entry that exists but is unusable must not
    // count, and then wiped because only its place is wanted.
    if (std::optional<std::string> key = normalizedSecretsFileKey()) {
        secureClear(*key);
        return KeySource::secretsFile;
    }
    try {
        return keychain_.containsAPIKey(std::string(keychainAccount)) ? KeySource::keyring : KeySource::none;
    } catch (const std::exception&) {
        return KeySource::none;
    }
}

std::string APIKeyStore::groqAPIKeyPlace() const {
    switch (groqAPIKeySource()) {
    case KeySource::secretsFile:
        return "保存先: " + secretsFileURL_.string() +
               " の GROQ_API_KEY（ログインキーリングより優先されます）";
    case KeySource::keyring:
        return "保存先: ログインキーリング";
    case KeySource::none:
        break;
    }
    return {};
}

void APIKeyStore::saveGroqAPIKey(std::string_view text) const {
    // Stored in the keyring even when the secrets file has a key; that one still wins on the next
    // lookup.
    saveAPIKey(text, std::nullopt);
}

} // namespace sorvane
