#include "app/TranscriptionConfiguration.h"

#include "app/GroqConfiguration.h"
#include "app/services/ServicesTestSupport.h"
#include "fakes/LogCapture.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace sorvane {
namespace {

using sorvane::testing::MapSettings;

using sorvane::fakes::LogCapture;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;

const std::string groqURL = "https://api.groq.com/openai/v1/audio/transcriptions";

TranscriptionServer server(std::string url, std::string model, bool sendsAPIKey, std::string origin,
                           std::optional<std::string> keyOrigin) {
    return TranscriptionServer{std::move(url), std::move(model), sendsAPIKey, std::move(origin),
                               std::move(keyOrigin)};
}

TEST(TranscriptionSettings, ReadsTheServerItsModelAndKeyAndTheFallback) {
    struct Case {
        const char* name;
        const char* environment;
        std::map<std::string, std::string> settings;
        TranscriptionConfiguration expected;
    };
    const Case cases[] = {
        {"nothing set: Groq as before",
         nullptr,
         {},
         {server(groqURL, "whisper-large-v3", true, "https://api.groq.com", std::nullopt), std::nullopt}},
        {"the old base URL setting: base + path, the Groq key goes there as before",
         nullptr,
         {{"groq-api-base-url", "https://proxy.example:8443/"}},
         {server("https://proxy.example:8443/openai/v1/audio/transcriptions", "whisper-large-v3", true,
                 "https://proxy.example:8443", std::nullopt),
          std::nullopt}},
        {"the old environment variable",
         "http://127.0.0.1:9",
         {},
         {server("http://127.0.0.1:9/openai/v1/audio/transcriptions", "whisper-large-v3", true,
                 "http://127.0.0.1:9", std::nullopt),
          std::nullopt}},
        {"whisper.cpp without a key",
         nullptr,
         {{"transcription-url", " http://127.0.0.1:8080/inference "}, {"transcription-key", "none"}},
         {server("http://127.0.0.1:8080/inference", "whisper-large-v3", false, "http://127.0.0.1:8080",
                 "http://127.0.0.1:8080"),
          std::nullopt}},
        {"another Groq model at Groq's own URL keeps the Groq key",
         nullptr,
         {{"transcription-url", groqURL}, {"transcription-model", "whisper-large-v3-turbo"}},
         {server(groqURL, "whisper-large-v3-turbo", true, "https://api.groq.com", std::nullopt),
          std::nullopt}},
        {"the full URL wins over the old base, whose origin still names the Groq key's place",
         "http://127.0.0.1:9",
         {{"transcription-url", "http://localhost:8000/v1/audio/transcriptions"},
          {"transcription-model", "Systran/faster-whisper-large-v3"}},
         {server("http://localhost:8000/v1/audio/transcriptions", "Systran/faster-whisper-large-v3", true,
                 "http://localhost:8000", "http://localhost:8000"),
          std::nullopt}},
        {"a local server with Groq behind it",
         nullptr,
         {{"transcription-url", "http://127.0.0.1:8080/inference"},
          {"transcription-key", "none"},
          {"fallback-transcription-url", groqURL},
          {"fallback-transcription-model", "whisper-large-v3-turbo"}},
         {server("http://127.0.0.1:8080/inference", "whisper-large-v3", false, "http://127.0.0.1:8080",
                 "http://127.0.0.1:8080"),
          server(groqURL, "whisper-large-v3-turbo", true, "https://api.groq.com", std::nullopt)}},
        {"empty values are unset",
         nullptr,
         {{"transcription-url", ""},
          {"transcription-model", " "},
          {"transcription-key", ""},
          {"fallback-transcription-url", "\t"}},
         {server(groqURL, "whisper-large-v3", true, "https://api.groq.com", std::nullopt), std::nullopt}},
    };
    for (const Case& c : cases) {
        MapSettings settings;
        settings.values = c.settings;
        EXPECT_EQ(TranscriptionSettings::read(settings, c.environment), c.expected) << c.name;
    }
}

TEST(TranscriptionSettings, RefusesValuesItCannotUseAndNamesTheSetting) {
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"transcription-url", "http://192.168.1.5:8080/inference"}}, "transcription-url"},
        {{{"transcription-url", "ftp://127.0.0.1/x"}}, "transcription-url"},
        {{{"transcription-url", "https://u:secret@stt.example.org/x"}}, "transcription-url"},
        {{{"transcription-key", "yes"}}, "transcription-key"},
        {{{"transcription-model", "a\x01z"}}, "transcription-model"},
        {{{"fallback-transcription-url", "http://stt.example.org/x"}}, "fallback-transcription-url"},
        {{{"fallback-transcription-url", groqURL}, {"fallback-transcription-key", "Groq2"}},
         "fallback-transcription-key"},
        {{{"groq-api-base-url", "http://example.org"}}, "groq-api-base-url"},
        // A secret in the query, the fragment or the user information is never repeated.
        {{{"transcription-url", "https://stt.example.org/x?api_key=secret"}}, "transcription-url"},
        {{{"transcription-url", "https://stt.example.org/x#secret"}}, "transcription-url"},
        {{{"transcription-url", "ftp://u:secret@stt.example.org/x"}}, "transcription-url"},
        {{{"transcription-url", "http://stt.example.org/x?api_key=secret"}}, "transcription-url"},
        {{{"transcription-url", "https://u:secret@stt.example.org/x?api_key=secret"}}, "transcription-url"},
        {{{"fallback-transcription-url", "https://stt.example.org/x?token=secret"}},
         "fallback-transcription-url"},
        {{{"groq-api-base-url", "https://api.groq.com?key=secret"}}, "groq-api-base-url"},
        {{{"groq-api-base-url", "api.groq.com/?key=secret"}}, "groq-api-base-url"},
    };
    for (const auto& [values, setting] : cases) {
        MapSettings settings;
        settings.values = values;
        try {
            TranscriptionSettings::read(settings, nullptr);
            ADD_FAILURE() << setting;
        } catch (const GroqConfigurationError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(setting), std::string::npos) << message;
            EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        }
    }
    // The rest of the URL is named, so that the user sees which value is wrong.
    MapSettings settings;
    settings.values = {{"transcription-url", "https://stt.example.org/v1/audio?api_key=secret"}};
    try {
        TranscriptionSettings::read(settings, nullptr);
        ADD_FAILURE();
    } catch (const GroqConfigurationError& e) {
        EXPECT_STREQ(e.what(), "invalid URL in transcription-url: the URL has no query or fragment "
                               "(\"https://stt.example.org/v1/audio?…\")");
    }
}

// upload-format: m4a when unset, flac or opus when named (in any case); anything else is logged
// and recorded as m4a.
TEST(TranscriptionSettings, UploadFormatDefaultsToM4aAndAnUnknownValueIsLoggedAndIgnored) {
    const struct {
        std::optional<std::string> value;
        UploadFormat expected;
        bool logged;
    } cases[] = {
        {std::nullopt, UploadFormat::m4a, false}, {"", UploadFormat::m4a, false},
        {"m4a", UploadFormat::m4a, false},        {" opus ", UploadFormat::opus, false},
        {"FLAC", UploadFormat::flac, false},      {"ogg", UploadFormat::m4a, true},
        {"mp3\x01", UploadFormat::m4a, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        MapSettings settings;
        if (c.value) {
            settings.values[TranscriptionSettings::uploadFormatKey] = *c.value;
        }
        LogCapture log;
        EXPECT_EQ(TranscriptionSettings::uploadFormat(settings), c.expected);
        EXPECT_EQ(TranscriptionSettings::readUploadFormat(settings).unknownValue.has_value(), c.logged);
        const std::vector<std::string> lines = log.lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("upload format unknown value=", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find("using=m4a"), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find('\x01'), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The endpoint settings do not depend on it.
        EXPECT_EQ(TranscriptionSettings::read(settings, nullptr),
                  TranscriptionSettings::read(MapSettings(), nullptr));
    }
}

/// Records every request; answers from `answer` (which may throw, as a transport would).
struct FakeServers {
    struct Request {
        std::string url;
        HTTPHeaders headers;
        std::string body;
    };
    std::mutex mutex;
    std::vector<Request> requests;
    std::function<HTTPResponse(const std::string& url)> answer;
    std::vector<std::optional<std::string>> keyLookups;
    std::map<std::optional<std::string>, std::string> storedKeys;

    class Client final : public HTTPClient {
    public:
        explicit Client(FakeServers& servers) : servers_(servers) {}
        HTTPResponse send(const std::string& url, const std::string&, const HTTPHeaders& headers,
                          const std::string& body) override {
            {
                std::lock_guard lock(servers_.mutex);
                servers_.requests.push_back({url, headers, body});
            }
            return servers_.answer(url);
        }

    private:
        FakeServers& servers_;
    };

    TranscriptionServices services() {
        return TranscriptionServices{
            [this] { return std::make_unique<Client>(*this); },
            [this](const std::optional<std::string>& origin) -> std::optional<std::string> {
                keyLookups.push_back(origin);
                const auto it = storedKeys.find(origin);
                return it == storedKeys.end() ? std::nullopt : std::optional<std::string>(it->second);
            }};
    }
};

std::string boundaryOf(const FakeServers::Request& request) {
    return request.headers.at("Content-Type").substr(std::string("multipart/form-data; boundary=").size());
}

// With nothing configured the request is today's, byte for byte, with the one part the segment
// rules add (the verbose answer, before the file).
TEST(TranscriptionProviderFromSettings, DefaultSettingsSendTodaysRequestBytes) {
    TemporaryFolder folder;
    const std::filesystem::path audio = folder.path() / "Sorvane-recording.m4a";
    const std::string audioBytes("\0\x01\xFF--Boundary-\r\n", 17);
    writeFile(audio, audioBytes);
    FakeServers servers;
    servers.answer = [](const std::string&) { return HTTPResponse{200, R"({"text":"こんにちは"})"}; };

    const MapSettings settings;
    const auto provider = makeTranscriptionProvider(TranscriptionSettings::read(settings, nullptr),
                                                    std::string("gsk_golden_key"), servers.services());
    EXPECT_EQ(provider->id(), "groq-whisper-large-v3");
    EXPECT_EQ(provider->transcribe(audio, "ja"), "こんにちは");

    ASSERT_EQ(servers.requests.size(), 1u);
    const FakeServers::Request& request = servers.requests[0];
    EXPECT_EQ(request.url, groqURL);
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers.at("Authorization"), "Bearer gsk_golden_key");
    const std::string b = boundaryOf(request);
    const std::string expected =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nja\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n"
        "Content-Type: audio/m4a\r\n\r\n" +
        audioBytes + "\r\n--" + b + "--\r\n";
    EXPECT_TRUE(request.body == expected) << request.body;
    EXPECT_TRUE(servers.keyLookups.empty());
}

// The key given for the first server never reaches another; the fallback gets the key stored
// for its own origin, or none.
TEST(TranscriptionProviderFromSettings, TheFallbackGetsOnlyItsOwnKey) {
    TemporaryFolder folder;
    const std::filesystem::path audio = folder.path() / "a.m4a";
    writeFile(audio, "abc");
    const std::string canary = "gsk_canary_never_elsewhere_51f0";
    struct Case {
        const char* name;
        std::string fallbackKeySetting;
        std::map<std::optional<std::string>, std::string> storedKeys;
        std::optional<std::string> expectedAuthorization; ///< nullopt: no header; "skipped": not sent
        bool fallbackSent;
    };
    const Case cases[] = {
        {"a key stored for the fallback",
         "groq",
         {{std::string("http://127.0.0.1:8081"), "sk-local-1"}},
         std::string("Bearer sk-local-1"),
         true},
        {"a fallback that takes no key", "none", {}, std::nullopt, true},
        {"no key stored for the fallback: skipped", "groq", {{std::nullopt, canary}}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        MapSettings settings;
        settings.values = {{"fallback-transcription-url", "http://127.0.0.1:8081/v1/audio/transcriptions"},
                           {"fallback-transcription-model", "Systran/faster-whisper-small"},
                           {"fallback-transcription-key", c.fallbackKeySetting}};
        FakeServers servers;
        servers.storedKeys = c.storedKeys;
        servers.answer = [](const std::string& url) -> HTTPResponse {
            if (url == groqURL) {
                throw HTTPTransportError("Could not resolve host: api.groq.com");
            }
            return {200, R"({"text":"fallback"})"};
        };
        LogCapture log;
        const auto provider = makeTranscriptionProvider(TranscriptionSettings::read(settings, nullptr),
                                                        canary, servers.services());
        std::string text;
        try {
            text = provider->transcribe(audio, "ja");
        } catch (const HTTPTransportError&) {
            text = "<transport error>";
        }
        ASSERT_EQ(servers.requests.size(), c.fallbackSent ? 2u : 1u) << c.name;
        EXPECT_EQ(servers.requests[0].headers.at("Authorization"), "Bearer " + canary) << c.name;
        if (!c.fallbackSent) {
            EXPECT_EQ(text, "<transport error>") << c.name;
            EXPECT_EQ(log.lines(), std::vector<std::string>{"transcription fallback skipped missing API key "
                                                            "origin=http://127.0.0.1:8081"})
                << c.name;
            continue;
        }
        EXPECT_EQ(text, "fallback") << c.name;
        const FakeServers::Request& second = servers.requests[1];
        EXPECT_EQ(second.url, "http://127.0.0.1:8081/v1/audio/transcriptions");
        const auto authorization = second.headers.find("Authorization");
        EXPECT_EQ(authorization == second.headers.end() ? std::nullopt
                                                        : std::optional<std::string>(authorization->second),
                  c.expectedAuthorization)
            << c.name;
        for (const auto& [name, value] : second.headers) {
            EXPECT_EQ(value.find(canary), std::string::npos) << c.name;
        }
        EXPECT_EQ(second.body.find(canary), std::string::npos) << c.name;
        EXPECT_NE(second.body.find("\r\n\r\nSystran/faster-whisper-small\r\n"), std::string::npos) << c.name;
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{
                      "transcription fallback url=http://127.0.0.1:8081/v1/audio/transcriptions "
                      "model=Systran/faster-whisper-small key=" +
                      c.fallbackKeySetting +
                      " reason=connection error: Could not resolve host: api.groq.com"})
            << c.name;
    }
}

} // namespace
} // namespace sorvane
