#pragma once

#include "app/platform/Settings.h"
#include "core/audio/UploadFormat.h"
#include "core/net/HTTPClient.h"
#include "core/pipeline/Providers.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sorvane {

/// One speech-to-text server as the settings describe it.
struct TranscriptionServer {
    std::string url;   ///< the full endpoint URL
    std::string model; ///< the form's "model" value
    /// Whether the request carries an API key (transcription-key=groq) or none (=none).
    bool sendsAPIKey = true;
    /// The server's origin ("https://api.groq.com"); its key is the one stored for this origin.
    std::string origin;
    /// Where that key is kept: nullopt for the Groq service's own place (secrets.env, then the
    /// keyring item of today), else the origin, for the keyring item of that server alone.
    std::optional<std::string> keyOrigin;

    friend bool operator==(const TranscriptionServer&, const TranscriptionServer&) = default;
};

/// Where a dictation goes: the server, and optionally a second one for when the first cannot be
/// reached or fails with a server error.
struct TranscriptionConfiguration {
    TranscriptionServer server;
    std::optional<TranscriptionServer> fallback;

    friend bool operator==(const TranscriptionConfiguration&, const TranscriptionConfiguration&) = default;
};

namespace TranscriptionSettings {

inline constexpr const char* urlKey = "transcription-url";
inline constexpr const char* modelKey = "transcription-model";
inline constexpr const char* keyKey = "transcription-key";
inline constexpr const char* fallbackURLKey = "fallback-transcription-url";
inline constexpr const char* fallbackModelKey = "fallback-transcription-model";
inline constexpr const char* fallbackKeyKey = "fallback-transcription-key";
inline constexpr const char* uploadFormatKey = "upload-format";

/// The configuration from the settings (and SORVANE_GROQ_BASE_URL):
/// - url: "transcription-url" when set, else the Groq API base URL (GroqConfiguration) followed by
///   "/openai/v1/audio/transcriptions"; https anywhere, http only on this machine.
/// - model: "transcription-model", default "whisper-large-v3".
/// - key: "transcription-key" = "groq" (default) or "none".
/// - the fallback: the same three under "fallback-transcription-url", "fallback-transcription-model"
///   and "fallback-transcription-key" (same defaults), when its URL is set.
/// Values are trimmed; empty means unset. The Groq service's own key place belongs to the origin of
/// the Groq API base URL, so a key stored before these settings existed goes where it went before.
/// Throws GroqConfigurationError (naming the setting, never a key) for a value it cannot use.
TranscriptionConfiguration read(const Settings& settings);
/// The same with the environment value of SORVANE_GROQ_BASE_URL given (nullptr: unset).
TranscriptionConfiguration read(const Settings& settings, const char* baseURLEnvironmentValue);

/// The setting "upload-format" as it reads: m4a (the default), flac or opus, trimmed and in any
/// case. Any other value gives m4a and is kept in `unknownValue`.
struct UploadFormatSetting {
    UploadFormat format = UploadFormat::m4a;
    std::optional<std::string> unknownValue;
};
UploadFormatSetting readUploadFormat(const Settings& settings);
/// The format the next recording is made in: readUploadFormat, with a log line for a value it
/// does not know ("upload format unknown value=... using=m4a").
UploadFormat uploadFormat(const Settings& settings);

/// "url=... model=... key=groq|none" for the log and the diagnostics; the URL as redactedURL
/// shows it.
std::string describe(const TranscriptionServer& server);

} // namespace TranscriptionSettings

/// What the transcription of one recording needs from outside.
struct TranscriptionServices {
    /// A new transport for one request.
    std::function<std::unique_ptr<HTTPClient>()> makeHTTPClient;
    /// The key stored for a server (see TranscriptionServer::keyOrigin); nullopt when none is.
    /// Called on the worker that runs the transcription, only when the fallback needs a key.
    std::function<std::optional<std::string>(const std::optional<std::string>& keyOrigin)> loadAPIKey;
};

/// The provider of one recording: the configured server, with `apiKey` (the key stored for it,
/// looked up by the caller; ignored when the server takes none), and the fallback when one is
/// configured. The fallback looks up its own key when it is needed; a fallback that takes a key
/// while none is stored for it is skipped. Logs "transcription fallback ..." lines.
std::unique_ptr<TranscriptionProvider>
makeTranscriptionProvider(const TranscriptionConfiguration& configuration,
                          const std::optional<std::string>& apiKey, const TranscriptionServices& services);

} // namespace sorvane
