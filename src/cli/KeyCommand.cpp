#include "app/APIKeyStore.h"
#include "app/DebugLog.h"
#include "app/TranscriptionConfiguration.h"
#include "cli/Commands.h"
#include "core/keys/GroqAPIKeySetup.h"
#include "core/util/SecureClear.h"
#include "platform/linux/keyring/StandardAPIKeyStore.h"
#include "platform/linux/settings/IniSettingsFile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace sorvane::cli {

namespace {

// Far more than any key; a larger input is a mistake (a whole file piped in, say).
constexpr std::size_t maximumInputBytes = 64 * 1024;

void printKeyUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: sorvane key set\n"
                 "       sorvane key status\n"
                 "\n"
                 "  set      stores the Groq API key in the login keyring, replacing an earlier one.\n"
                 "           When transcription-url (or, if that takes no key, fallback-transcription-url)\n"
                 "           names another server, the key is stored for that server alone.\n"
                 "           The key is read from standard input, never from the command line: paste\n"
                 "           it and press Enter (it is not shown), or pipe it in, e.g.\n"
                 "           'sorvane key set < keyfile'. Spaces, line breaks and quotes around it are\n"
                 "           removed.\n"
                 "  status   says whether a key is set (in the keyring or as GROQ_API_KEY in\n"
                 "           $XDG_DATA_HOME/Sorvane/secrets.env, which takes precedence), and warns\n"
                 "           on standard error when other users can read or change secrets.env.\n"
                 "\n"
                 "Options:\n"
                 "  -h, --help   show this help\n"
                 "\n"
                 "Exit status: 0 success, 1 the key could not be stored, 2 usage error.\n");
}

int usageError(const char* problem) {
    std::fprintf(stderr, "sorvane key: %s\n\n", problem);
    printKeyUsage(stderr);
    return exitUsage;
}

/// Overwrites the bytes of a string that held a key before it is released.
void wipe(std::string& s) {
    secureClear(s);
}

// --- Reading the key from a terminal without echo. ---

struct termios savedTerminal {};
volatile std::sig_atomic_t echoIsOff = 0;

void restoreTerminal() {
    if (echoIsOff != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        echoIsOff = 0;
    }
}

extern "C" void restoreTerminalAndDie(int signalNumber) {
    restoreTerminal();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

/// Turns terminal echo off for its lifetime; a signal that ends the program restores it too.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
            return;
        }
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ICANON;
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            std::signal(s, restoreTerminalAndDie);
        }
        // TCSANOW, not TCSAFLUSH: input already typed or pasted must not be thrown away.
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) {
            echoIsOff = 1;
        }
    }
    ~EchoOff() {
        restoreTerminal();
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            std::signal(s, SIG_DFL);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

/// Standard input up to EOF, or up to the first line feed when `oneLine`. nullopt when it cannot
/// be read or is too large (the partial input is wiped).
std::optional<std::string> readStandardInput(bool oneLine) {
    std::string input;
    char buffer[1024];
    // Room for the most it takes: a buffer that grew would leave copies of the key behind.
    input.reserve(maximumInputBytes + sizeof buffer);
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, oneLine ? 1 : sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            explicit_bzero(buffer, sizeof buffer);
            wipe(input);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        if (input.size() > maximumInputBytes) {
            explicit_bzero(buffer, sizeof buffer);
            wipe(input);
            return std::nullopt;
        }
        if (oneLine && input.back() == '\n') {
            break;
        }
    }
    explicit_bzero(buffer, sizeof buffer);
    return input;
}

std::optional<std::string> readKey() {
    if (::isatty(STDIN_FILENO) == 0) {
        return readStandardInput(false);
    }
    std::optional<std::string> key;
    {
        // Echo goes off before the prompt shows, so a key pasted right away is not echoed.
        const EchoOff quiet;
        std::fprintf(stderr, "Groqの無料APIキーを貼り付けてください（入力は表示されません）: ");
        std::fflush(stderr);
        key = readStandardInput(true);
    }
    std::fprintf(stderr, "\n");
    return key;
}

bool hasInnerControlCharacters(const std::string& key) {
    for (const unsigned char c : key) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

/// The server `key set` and `key status` are about: the configured speech server when it takes a
/// key, else its fallback when that does; a server other than the Groq service has its own key.
/// nullopt: the Groq service's key (also when the settings cannot be used).
std::optional<std::string> keyOriginOfTheSettings() {
    try {
        const TranscriptionConfiguration configuration =
            TranscriptionSettings::read(IniSettingsFile(IniSettingsFile::standardFileURL()));
        if (configuration.server.sendsAPIKey) {
            return configuration.server.keyOrigin;
        }
        if (configuration.fallback && configuration.fallback->sendsAPIKey) {
            return configuration.fallback->keyOrigin;
        }
    } catch (const std::exception&) {
        // The Groq key, as before there were such settings; the transcription reports the setting.
    }
    return std::nullopt;
}

int keySet() {
    std::optional<std::string> input = readKey();
    if (!input) {
        std::fprintf(stderr, "sorvane key set: cannot read the key from standard input (at most %zu bytes)\n",
                     maximumInputBytes);
        return exitFailure;
    }
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wipeInput{*input};

    // A key with a line break inside is no key: most likely a whole file was piped in.
    if (std::optional<std::string> normalized = GroqAPIKeySetup::normalizedAPIKey(*input)) {
        const bool broken = hasInnerControlCharacters(*normalized);
        wipe(*normalized);
        if (broken) {
            std::fprintf(stderr,
                         "sorvane key set: the key must be one line without control characters; nothing "
                         "was stored\n");
            return exitFailure;
        }
    }

    APIKeyStore& keys = standardAPIKeyStore();
    if (const std::optional<std::string> origin = keyOriginOfTheSettings()) {
        try {
            keys.saveAPIKey(*input, origin);
        } catch (const std::exception& error) {
            DebugLog::write("failed to save API key origin=" + *origin + " error=" + error.what());
            std::fprintf(stderr, "%s 用のAPIキーを保存できませんでした\n%s\n", origin->c_str(), error.what());
            return exitFailure;
        }
        DebugLog::write("saved API key to Keychain origin=" + *origin);
        std::printf("%s 用のAPIキーを保存しました\n次回の音声入力からこのキーを使います "
                    "(このサーバーにだけ送ります)。\n",
                    origin->c_str());
        return std::fflush(stdout) == 0 ? exitSuccess : exitFailure;
    }
    try {
        keys.saveGroqAPIKey(*input);
    } catch (const std::exception& error) {
        DebugLog::write(std::string("failed to save Groq API key error=") + error.what());
        std::fprintf(stderr, "Groq APIキーを保存できませんでした\n%s\n", error.what());
        return exitFailure;
    }
    DebugLog::write("saved Groq API key to Keychain");
    std::printf("Groq APIキーを保存しました\n次回の音声入力からこのキーを使います。\n");
    std::fflush(stdout);

    const std::optional<std::string> fileEntry =
        APIKeyStore::loadKeyFromSecretsFile(keys.secretsFileURL(), APIKeyStore::secretsFileEntryName);
    if (!GroqAPIKeySetup::shouldReadKeychainSecret(fileEntry)) {
        std::fprintf(stderr, "注意: %s の GROQ_API_KEY がログインキーリングのキーより優先されます。\n",
                     keys.secretsFileURL().c_str());
    }
    return exitSuccess;
}

int keyStatus() {
    const APIKeyStore& keys = standardAPIKeyStore();
    if (const std::optional<std::string> notice = keys.secretsFileNotice()) {
        std::fprintf(stderr, "⚠️ %s\n", notice->c_str());
    }
    if (const std::optional<std::string> origin = keyOriginOfTheSettings()) {
        if (keys.hasAPIKey(origin)) {
            std::printf("%s 用のAPIキーは設定済みです\n", origin->c_str());
        } else {
            std::printf("%s 用のAPIキーは未設定です\n「sorvane key set」で貼り付けてください (Groq "
                        "APIキーはこのサーバーには送りません)。\n",
                        origin->c_str());
        }
        return std::fflush(stdout) == 0 ? exitSuccess : exitFailure;
    }
    if (const std::string place = keys.groqAPIKeyPlace(); !place.empty()) {
        std::printf("Groq APIキーは設定済みです\n%s\n", place.c_str());
    } else {
        std::printf("Groq APIキーは未設定です\n%.*s で無料のキーを作成し、「sorvane key "
                    "set」で貼り付けてください。\n",
                    static_cast<int>(GroqAPIKeySetup::apiKeyURL.size()), GroqAPIKeySetup::apiKeyURL.data());
    }
    return std::fflush(stdout) == 0 ? exitSuccess : exitFailure;
}

} // namespace

int keyCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        return usageError("missing 'set' or 'status'");
    }
    const std::string& action = args[0];
    if (action == "-h" || action == "--help") {
        printKeyUsage(stdout);
        return exitSuccess;
    }
    if (action != "set" && action != "status") {
        // Not repeated: it may be a key pasted in the wrong place.
        return usageError("unknown action; use 'set' or 'status'");
    }
    if (args.size() > 1) {
        if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) {
            printKeyUsage(stdout);
            return exitSuccess;
        }
        return usageError(action == "set"
                              ? "'key set' takes no arguments: the key is read from standard input, "
                                "never from the command line"
                              : "'key status' takes no arguments");
    }
    return action == "set" ? keySet() : keyStatus();
}

} // namespace sorvane::cli
