/*
 * Turns the transcription settings into a checked configuration and builds from it the provider
 * for one recording. Both servers pass through the same checks while the settings are read, so a
 * bad value throws before any provider exists. The first server's key is handed in by the caller,
 * while the fallback is passed on as a callback that looks up its key and makes its transport when
 * it is called. The upload format is read apart from this and falls back to m4a instead of
 * throwing.
 */
#include "app/TranscriptionConfiguration.h"

#include "app/DebugLog.h"
#include "app/GroqConfiguration.h"
#include "core/net/GroqEndpoint.h"
#include "core/net/URLOrigin.h"
#include "core/pipeline/FallbackTranscriptionProvider.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
#include "core/util/Text.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace sorvane {

namespace TranscriptionSettings {

namespace {

// A value of blanks alone counts as unset, so callers can apply their default with one value_or.
std::optional<std::string> trimmedValue(const Settings& settings, const char* key) {
    std::optional<std::string> value = settings.stringValue(key);
    if (!value) {
        return std::nullopt;
    }
    std::string trimmed = text::trimWhitespaceAndNewlines(*value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

// Serves both the main server and the fallback: the setting names are passed in so that an error
// names the one the user has to correct.
TranscriptionServer server(const Settings& settings, const std::string& url, const char* urlKey,
                           const char* modelKey, const char* keyKey, const std::string& groqOrigin) {
    GroqConfiguration::validateEndpointURL(url, urlKey);
    TranscriptionServer result;
    result.url = url;
    result.model = trimmedValue(settings, modelKey).value_or(GroqTranscriptionProvider::defaultModel);
    // Trimming cleans only the ends, so a line break inside the name still gets this far; it would
    // otherwise end up in the form field and split the log line of describe. Reading the bytes as
    // unsigned lets UTF-8 bytes from 0x80 up pass.
    for (const unsigned char c : result.model) {
        if (c < 0x20 || c == 0x7F) {
            throw GroqConfigurationError(std::string("invalid ") + modelKey +
                                         ": it holds control characters");
        }
    }
    // The match is case-sensitive: "None" is refused with an error instead of being taken as
    // "groq", which would send a key the user meant to withhold.
    const std::string key = trimmedValue(settings, keyKey).value_or("groq");
    if (key == "none") {
        result.sendsAPIKey = false;
    } else if (key != "groq") {
        throw GroqConfigurationError(std::string("invalid ") + keyKey + ": \"" + key +
                                     "\" (it is groq or none)");
    }
    const std::optional<std::string> origin = urlOrigin(url);
    if (!origin) {
        throw GroqConfigurationError(std::string("invalid URL in ") + urlKey);
    }
    result.origin = *origin;
    if (result.origin != groqOrigin) {
        result.keyOrigin = result.origin;
    }
    return result;
}

} // namespace

TranscriptionConfiguration read(const Settings& settings, const char* baseURLEnvironmentValue) {
    const std::string baseURL = GroqConfiguration::apiBaseURL(
        baseURLEnvironmentValue, settings.stringValue(GroqConfiguration::baseURLSettingKey));
    const std::string groqOrigin = urlOrigin(baseURL).value_or(baseURL);
    const std::string url =
        trimmedValue(settings, urlKey).value_or(GroqEndpoint::join(baseURL, GroqEndpoint::transcriptionPath));

    TranscriptionConfiguration configuration;
    configuration.server = server(settings, url, urlKey, modelKey, keyKey, groqOrigin);
    // Without the fallback URL the other two fallback settings are not read at all. With it, an
    // invalid fallback value throws and the main server is not returned either.
    if (const std::optional<std::string> fallbackURL = trimmedValue(settings, fallbackURLKey)) {
        configuration.fallback =
            server(settings, *fallbackURL, fallbackURLKey, fallbackModelKey, fallbackKeyKey, groqOrigin);
    }
    return configuration;
}

TranscriptionConfiguration read(const Settings& settings) {
    return read(settings, std::getenv(GroqConfiguration::baseURLEnvironmentVariable));
}

UploadFormatSetting readUploadFormat(const Settings& settings) {
    UploadFormatSetting result;
    const std::optional<std::string> value = trimmedValue(settings, uploadFormatKey);
    if (!value) {
        return result;
    }
    std::string lower = *value;
    // Changes ASCII letters alone, whatever the locale: 'M' is 77 and becomes 109, 'm'. So "FLAC"
    // is looked up as "flac", while `unknownValue` keeps the user's own spelling.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (const std::optional<UploadFormat> format = uploadFormatNamed(lower)) {
        result.format = *format;
    } else {
        result.unknownValue = *value;
    }
    return result;
}

UploadFormat uploadFormat(const Settings& settings) {
    const UploadFormatSetting setting = readUploadFormat(settings);
    if (setting.unknownValue) {
        std::string shown = *setting.unknownValue;
        // Control characters become '?' so that the value stays on one log line. The format
        // returned below is then still the m4a that the struct starts with.
        std::replace_if(
            shown.begin(), shown.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
        DebugLog::write("upload format unknown value=\"" + shown +
                        "\" using=m4a (upload-format is m4a, flac or opus)");
    }
    return setting.format;
}

std::string describe(const TranscriptionServer& server) {
    // Says whether a key is sent, never the key itself, since this text goes to the log.
    return "url=" + redactedURL(server.url) + " model=" + server.model +
           " key=" + (server.sendsAPIKey ? "groq" : "none");
}

} // namespace TranscriptionSettings

namespace {

std::unique_ptr<TranscriptionProvider> providerFor(const TranscriptionServer& server,
                                                   const std::optional<std::string>& apiKey,
                                                   const TranscriptionServices& services) {
    // A server that takes no key gets nullopt even when the caller passed one, so the key cannot
    // reach it.
    return std::make_unique<GroqTranscriptionProvider>(
        server.sendsAPIKey ? apiKey : std::nullopt, services.makeHTTPClient(),
        GroqTranscriptionProvider::Endpoint{server.url, server.model});
}

} // namespace

std::unique_ptr<TranscriptionProvider>
makeTranscriptionProvider(const TranscriptionConfiguration& configuration,
                          const std::optional<std::string>& apiKey, const TranscriptionServices& services) {
    std::unique_ptr<TranscriptionProvider> primary = providerFor(configuration.server, apiKey, services);
    if (!configuration.fallback) {
        return primary;
    }
    // Copied, as is `services` in the lambda: the callbacks can run after this function has
    // returned, when the caller's references may be gone.
    const TranscriptionServer fallback = *configuration.fallback;
    auto makeFallback = [fallback, services]() -> std::unique_ptr<TranscriptionProvider> {
        std::optional<std::string> key;
        if (fallback.sendsAPIKey) {
            // An empty stored key counts as missing. The null return comes before providerFor, so
            // no transport is made for a fallback that cannot be used.
            key = services.loadAPIKey(fallback.keyOrigin);
            if (!key || key->empty()) {
                DebugLog::write("transcription fallback skipped missing API key origin=" + fallback.origin);
                return nullptr;
            }
        }
        return providerFor(fallback, key, services);
    };
    auto onFallback = [fallback](const std::string& reason) {
        DebugLog::write("transcription fallback " + TranscriptionSettings::describe(fallback) +
                        " reason=" + reason);
    };
    return std::make_unique<FallbackTranscriptionProvider>(std::move(primary), std::move(makeFallback),
                                                           std::move(onFallback));
}

} // namespace sorvane
