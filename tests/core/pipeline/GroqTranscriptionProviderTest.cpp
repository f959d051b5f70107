/*
 * Checks the transcription provider from end to end without a network: a temporary file serves as
 * the recording, a recording HTTP client gives a canned answer, and the shared log shows what was
 * sent. Most tests create the file, build the provider, call transcribe, and then compare the
 * multipart body, the returned text or the exception. Options such as the prompt, the segment
 * filter and the observers are set on the provider before the call they should affect. The last
 * tests feed answers with segments to check which of them are dropped, with measurements from a
 * callback or from real fixture files.
 */
#include "core/pipeline/GroqTranscriptionProvider.h"

#include "RecordingHTTPClient.h"
#include "core/pipeline/ResponseDecodingError.h"
#include "core/util/UUID.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

using namespace sorvane;
using sorvane::testing::RecordingHTTPClient;
namespace fs = std::filesystem;

namespace {

constexpr const char* apiKey = "gsk_test_0123456789abcdef";

/// An audio file in a fresh temporary folder, removed afterwards.
class AudioFile {
public:
    // The random UUID gives each instance its own folder, so tests that run at the same time do
    // not share files. The folder has to exist before the stream opens, and the temporary stream
    // closes at the end of its statement, so the bytes are on disk before a provider reads them.
    explicit AudioFile(const std::string& bytes)
        : folder_(fs::temp_directory_path() / ("sorvane-stt-" + UUID::random().uuidString())) {
        fs::create_directories(folder_);
        path_ = folder_ / "Sorvane-recording.m4a";
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~AudioFile() {
        std::error_code ignored;
        // The overload with an error code does not report a failed removal by throwing; an
        // exception that leaves a destructor would end the test program.
        fs::remove_all(folder_, ignored);
    }
    const fs::path& path() const { return path_; }
    // Lets a test put further files beside the recording, which are removed with it, or use the
    // folder itself as a path that is no file.
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    fs::path path_;
};

/// Bytes that would expose any re-encoding: NUL, CR LF, a boundary-like line, invalid UTF-8.
constexpr char trickyAudioBytes[] = "\0\x01\xFF\xFE\r\n--Boundary-\r\n\x80 ftypM4A \r\n";
// The length is given because the first byte is NUL: built from the bare pointer, the string would
// be empty. The -1 leaves out the terminating NUL of the literal.
const std::string trickyAudio(trickyAudioBytes, sizeof trickyAudioBytes - 1);

// Fills `log` with the pointer the client writes to, since the client itself disappears into the
// provider. Tests that call a setter keep the result non-const.
GroqTranscriptionProvider providerAnswering(HTTPResponse response,
                                            std::shared_ptr<RecordingHTTPClient::Log>& log,
                                            std::string baseURL = GroqEndpoint::defaultBaseURL) {
    auto [client, clientLog] = RecordingHTTPClient::answering(std::move(response));
    log = clientLog;
    return GroqTranscriptionProvider(apiKey, std::move(client), std::move(baseURL));
}

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a wrong
// prefix it therefore goes on, and substr throws if the header is shorter than the prefix.
std::string boundaryOf(const RecordingHTTPClient::Request& request) {
    const std::string prefix = "multipart/form-data; boundary=";
    const std::string& contentType = request.headers.at("Content-Type");
    EXPECT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
    return contentType.substr(prefix.size());
}

} // namespace

TEST(GroqTranscriptionProviderTest, SendsTheMultipartFormByteForByte) {
    const AudioFile audio(trickyAudio);
    std::shared_ptr<RecordingHTTPClient::Log> log;
    const auto provider = providerAnswering({200, R"({"text":"こんにちは"})"}, log);
    EXPECT_EQ(provider.id(), "groq-whisper-large-v3");
    EXPECT_EQ(provider.transcribe(audio.path(), "ja"), "こんにちは");

    const auto requests = log->snapshot();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.url, "https://api.groq.com/openai/v1/audio/transcriptions");
    EXPECT_EQ(request.method, "POST");
    // Authorization and, read by boundaryOf, Content-Type; a third header would fail here.
    ASSERT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers.at("Authorization"), std::string("Bearer ") + apiKey);

    const std::string boundary = boundaryOf(request);
    // "Boundary-" has 9 characters and the text of a UUID has 36. The ASSERT also keeps substr(9)
    // below within the string.
    ASSERT_EQ(boundary.size(), 9u + 36u);
    EXPECT_EQ(boundary.substr(0, 9), "Boundary-");
    const auto uuid = UUID::parse(boundary.substr(9));
    ASSERT_TRUE(uuid.has_value()) << boundary;
    EXPECT_EQ(uuid->uuidString(), boundary.substr(9)); // canonical, upper case

    // The expected body is spelled out in full because the order of the parts counts too: model,
    // language, response_format, file. The audio ends with its own CR LF, and another one follows
    // that belongs to the closing delimiter, so both must be present.
    const std::string expected = "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                                 "whisper-large-v3\r\n"
                                 "--" +
                                 boundary +
                                 "\r\n"
                                 "Content-Disposition: form-data; name=\"language\"\r\n\r\n"
                                 "ja\r\n"
                                 "--" +
                                 boundary +
                                 "\r\n"
                                 "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n"
                                 "verbose_json\r\n"
                                 "--" +
                                 boundary +
                                 "\r\n"
                                 "Content-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n"
                                 "Content-Type: audio/m4a\r\n\r\n" +
                                 trickyAudio + "\r\n--" + boundary + "--\r\n";
    EXPECT_TRUE(request.body == expected) << "body differs:\n" << request.body;
}

TEST(GroqTranscriptionProviderTest, APromptGoesAfterLanguageAndAnEmptyOneSendsNoPart) {
    const AudioFile audio(trickyAudio);
    std::shared_ptr<RecordingHTTPClient::Log> log;
    auto provider = providerAnswering({200, R"({"text":"はい"})"}, log);
    // The same provider serves both requests, which shows that setPrompt acts on the next call and
    // that a later value replaces the earlier one.
    provider.setPrompt("");
    provider.transcribe(audio.path(), "ja");
    provider.setPrompt("今日の話題は、Sorvane、Groqです。");
    provider.transcribe(audio.path(), "ja");

    const auto requests = log->snapshot();
    ASSERT_EQ(requests.size(), 2u);
    // `promptPart` is placed between language and response_format. It is either empty, which gives
    // the four-part body, or a complete part with its own delimiter line and final CR LF.
    const auto expected = [&](const std::string& boundary, const std::string& promptPart) {
        return "--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3\r\n" + "--" +
               boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nja\r\n" + promptPart +
               "--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n" + "--" +
               boundary +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n"
               "Content-Type: audio/m4a\r\n\r\n" +
               trickyAudio + "\r\n--" + boundary + "--\r\n";
    };
    // Each request has its own boundary, so the expected bodies cannot share one.
    const std::string first = boundaryOf(requests[0]);
    EXPECT_TRUE(requests[0].body == expected(first, "")) << "an empty prompt sends no part:\n"
                                                         << requests[0].body;
    const std::string second = boundaryOf(requests[1]);
    EXPECT_TRUE(requests[1].body ==
                expected(second, "--" + second +
                                     "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n"
                                     "今日の話題は、Sorvane、Groqです。\r\n"))
        << requests[1].body;
}

TEST(GroqTranscriptionProviderTest, WithTheSegmentFilterOffTheRequestHasNoResponseFormat) {
    const AudioFile audio(trickyAudio);
    std::shared_ptr<RecordingHTTPClient::Log> log;
    // A verbose answer whose second segment the filter would drop.
    auto provider = providerAnswering(
        {200,
         R"({"text":"はい。うーんうーんうーん","segments":[{"text":"はい。"},{"text":"うーんうーんうーん",)"
         R"("compression_ratio":3.0}]})"},
        log);
    // The filter is on without being asked for. The second segment is dropped and the result is
    // made of what is left, not taken from the top-level "text".
    EXPECT_EQ(provider.transcribe(audio.path(), "ja"), "はい。");
    // The switch changes two things, as the checks below show: the request no longer asks for a
    // response format, and the answer's "text" comes back whole, even though the same segments are
    // in it.
    provider.setSegmentFilterEnabled(false);
    EXPECT_EQ(provider.transcribe(audio.path(), "ja"), "はい。うーんうーんうーん");
    const auto requests = log->snapshot();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("name=\"response_format\""), std::string::npos);
    EXPECT_EQ(requests[1].body.find("name=\"response_format\""), std::string::npos);
    // Without the part the body is the plain request of before, byte for byte.
    const std::string boundary = boundaryOf(requests[1]);
    EXPECT_TRUE(
        requests[1].body ==
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3\r\n--" +
            boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nja\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n"
            "Content-Type: audio/m4a\r\n\r\n" +
            trickyAudio + "\r\n--" + boundary + "--\r\n");
}

TEST(GroqTranscriptionProviderTest, EmptyHintAndEmptyFileStillGiveEveryPart) {
    const AudioFile audio("");
    std::shared_ptr<RecordingHTTPClient::Log> log;
    const auto provider = providerAnswering({200, R"({"text":"x"})"}, log);
    provider.transcribe(audio.path(), "");
    const auto request = log->snapshot().at(0);
    const std::string boundary = boundaryOf(request);
    // The three CR LFs end the part's header line, form the blank line, and end the empty value.
    // An empty language is still sent, unlike an empty prompt, which leaves its part out.
    EXPECT_NE(request.body.find("name=\"language\"\r\n\r\n\r\n--" + boundary + "\r\n"), std::string::npos);
    const std::string tail = "Content-Type: audio/m4a\r\n\r\n\r\n--" + boundary + "--\r\n";
    // Without this a shorter body would make the unsigned subtraction below wrap around, and
    // substr would throw.
    ASSERT_GE(request.body.size(), tail.size());
    EXPECT_EQ(request.body.substr(request.body.size() - tail.size()), tail);
}

// The file part is named and typed after the recording's format, read from its extension; a file
// of any other name goes as the .m4a every recording used to be.
TEST(GroqTranscriptionProviderTest, TheFilePartFollowsTheRecordingsFormat) {
    // "speech.OPUS" shows that the case of the extension does not matter and that Opus goes out as
    // Ogg. The upload is named "audio" whatever the recording is called, so the user's file name
    // is not sent.
    const struct {
        const char* fileName;
        const char* uploadName;
        const char* contentType;
    } cases[] = {
        {"Sorvane-recording.ogg", "audio.ogg", "audio/ogg"},
        {"speech.OPUS", "audio.ogg", "audio/ogg"},
        {"Sorvane-recording.flac", "audio.flac", "audio/flac"},
        {"Sorvane-recording.m4a", "audio.m4a", "audio/m4a"},
        {"speech.wav", "audio.m4a", "audio/m4a"},
        {"no-extension", "audio.m4a", "audio/m4a"},
    };
    const AudioFile audio(trickyAudio);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        const fs::path file = audio.folder() / c.fileName;
        // The .m4a case is the recording that already exists, and copy_file reports an error when
        // source and target are the same file.
        if (file != audio.path()) {
            fs::copy_file(audio.path(), file, fs::copy_options::overwrite_existing);
        }
        std::shared_ptr<RecordingHTTPClient::Log> log;
        const auto provider = providerAnswering({200, R"({"text":"x"})"}, log);
        provider.transcribe(file, "ja");
        const auto request = log->snapshot().at(0);
        const std::string boundary = boundaryOf(request);
        // Compares the end of the body, from the file part's header to the closing delimiter,
        // which is where the format makes a difference.
        const std::string tail = std::string("--") + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 c.uploadName + "\"\r\nContent-Type: " + c.contentType + "\r\n\r\n" +
                                 trickyAudio + "\r\n--" + boundary + "--\r\n";
        ASSERT_GE(request.body.size(), tail.size());
        EXPECT_TRUE(request.body.substr(request.body.size() - tail.size()) == tail) << request.body;
    }
}

TEST(GroqTranscriptionProviderTest, EveryRequestGetsANewBoundary) {
    const AudioFile audio("abc");
    std::shared_ptr<RecordingHTTPClient::Log> log;
    const auto provider = providerAnswering({200, R"({"text":"x"})"}, log);
    provider.transcribe(audio.path(), "ja");
    provider.transcribe(audio.path(), "ja");
    const auto requests = log->snapshot();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(boundaryOf(requests[0]), boundaryOf(requests[1]));
    // rfind with position 0 tests for a prefix. The body has to open with the very boundary that
    // its own header announces, or the server could not split the parts.
    EXPECT_EQ(requests[1].body.rfind("--" + boundaryOf(requests[1]) + "\r\n", 0), 0u);
}

TEST(GroqTranscriptionProviderTest, BaseURLTrailingSlashesAreDropped) {
    const AudioFile audio("a");
    // Zero, one and three slashes at the end must all lead to the same URL. The list holds plain
    // literals, and each is turned into a string for the loop.
    for (const std::string base :
         {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080///"}) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        const auto provider = providerAnswering({200, R"({"text":"x"})"}, log, base);
        provider.transcribe(audio.path(), "ja");
        EXPECT_EQ(log->snapshot().at(0).url, "http://127.0.0.1:8080/openai/v1/audio/transcriptions") << base;
    }
}

TEST(GroqTranscriptionProviderTest, StatusCodesDecideSuccessRateLimitOrFailure) {
    const AudioFile audio("a");
    // Sent with each status, so a failure cannot come from the body.
    const std::string validBody = R"({"text":"ok"})";
    struct Case {
        std::int64_t status;
        std::optional<VoiceInputError> error; // nullopt: success
    };
    // 428 and 430 enclose 429, the one status reported as a rate limit; 199 and 300 enclose the
    // success range. 0 and -1 are no real HTTP statuses but are reported as ordinary failures with
    // their number.
    const Case cases[] = {
        {200, std::nullopt},
        {201, std::nullopt},
        {299, std::nullopt},
        {199, VoiceInputError::providerFailed("Groq transcription failed with HTTP 199.")},
        {300, VoiceInputError::providerFailed("Groq transcription failed with HTTP 300.")},
        {401, VoiceInputError::providerFailed("Groq transcription failed with HTTP 401.")},
        {428, VoiceInputError::providerFailed("Groq transcription failed with HTTP 428.")},
        {429, VoiceInputError::providerRateLimited("groq")}, // even with a valid transcript
        {430, VoiceInputError::providerFailed("Groq transcription failed with HTTP 430.")},
        {500, VoiceInputError::providerFailed("Groq transcription failed with HTTP 500.")},
        {0, VoiceInputError::providerFailed("Groq transcription failed with HTTP 0.")},
        {-1, VoiceInputError::providerFailed("Groq transcription failed with HTTP -1.")},
    };
    for (const auto& c : cases) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        const auto provider = providerAnswering({c.status, validBody}, log);
        try {
            const std::string text = provider.transcribe(audio.path(), "ja");
            // Reached only when transcribe returned, so it catches a case that should have failed.
            EXPECT_FALSE(c.error.has_value()) << c.status << " succeeded";
            EXPECT_EQ(text, "ok");
        } catch (const VoiceInputError& error) {
            ASSERT_TRUE(c.error.has_value()) << c.status << " failed: " << error.what();
            EXPECT_EQ(error, *c.error) << c.status << ": " << error.what();
            // The error text must not carry the API key, whatever the status.
            EXPECT_EQ(std::string(error.what()).find(apiKey), std::string::npos);
        }
    }
}

TEST(GroqTranscriptionProviderTest, ReturnsTextUntrimmedAndIgnoresOtherMembers) {
    const AudioFile audio("a");
    struct Case {
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {R"({"text":"  晴れ \n","x_groq":{"id":"req_1"},"segments":[]})", "  晴れ \n"},
        {R"({"text":""})", ""},
        {R"( { "task" : "transcribe" , "text" : "a\u3000b" } )", "a\u3000b"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        EXPECT_EQ(providerAnswering({200, c.body}, log).transcribe(audio.path(), "ja"), c.text) << c.body;
    }
}

TEST(GroqTranscriptionProviderTest, MalformedSuccessBodiesFailWithADecodingError) {
    const AudioFile audio("a");
    struct Case {
        std::string body;
        const char* message;
    };
    // The checks go from the outside in: valid JSON, then an object, then a "text" that is a
    // string. Numbers beyond the range of a double fail the answer even when "text" is good and
    // the number sits in another member or deep inside a segment.
    const Case cases[] = {
        {"", "the transcription answer is not valid JSON"},
        {"<html>bad gateway</html>", "the transcription answer is not valid JSON"},
        {R"({"text":"unterminated)", "the transcription answer is not valid JSON"},
        {R"(["text"])", "the transcription answer is not a JSON object"},
        {R"("text")", "the transcription answer is not a JSON object"},
        {R"({})", "the transcription answer has no string \"text\""},
        {R"({"Text":"case matters"})", "the transcription answer has no string \"text\""},
        {R"({"text":null})", "the transcription answer has no string \"text\""},
        {R"({"text":42})", "the transcription answer has no string \"text\""},
        {R"({"text":["a"]})", "the transcription answer has no string \"text\""},
        {R"({"text":"a","duration":1e999})", "the transcription answer holds a number too large to read"},
        {R"({"text":"a","segments":[{"start":-1e400}]})",
         "the transcription answer holds a number too large to read"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        const auto provider = providerAnswering({200, c.body}, log);
        try {
            provider.transcribe(audio.path(), "ja");
            ADD_FAILURE() << c.body << " decoded";
        } catch (const ResponseDecodingError& error) {
            // Both sides are char pointers here, so EXPECT_STREQ is needed to compare the text.
            EXPECT_STREQ(error.what(), c.message) << c.body;
        }
    }
}

TEST(GroqTranscriptionProviderTest, UnreadableAudioFailsBeforeAnyRequest) {
    const AudioFile audio("a");
    struct Case {
        fs::path path;
        std::errc code;
    };
    // The second case is a path that exists, so a mere test for existence would let it through.
    const Case cases[] = {
        {audio.folder() / "missing.m4a", std::errc::no_such_file_or_directory},
        {audio.folder(), std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        const auto provider = providerAnswering({200, R"({"text":"x"})"}, log);
        try {
            provider.transcribe(c.path, "ja");
            ADD_FAILURE() << c.path;
        } catch (const std::system_error& error) {
            // Two error codes are equal only if value and category match, so the provider has to
            // throw a code of the generic category, not a system one with the same number.
            EXPECT_EQ(error.code(), std::make_error_code(c.code)) << c.path;
            // The message names the path, so that a failure can be traced to its file.
            EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos) << error.what();
        }
        // An empty log proves that the file is read before the client is called.
        EXPECT_TRUE(log->snapshot().empty()) << c.path;
    }
}

TEST(GroqTranscriptionProviderTest, TransportFailuresPassThroughUnchanged) {
    const AudioFile audio("a");
    auto log = std::make_shared<RecordingHTTPClient::Log>();
    // The client throws this exception in place of an answer. It must arrive with its type and
    // text intact, not wrapped in a VoiceInputError.
    log->failure =
        std::make_exception_ptr(HTTPTransportError("Operation timed out after 60000 milliseconds"));
    const GroqTranscriptionProvider provider(apiKey, std::make_unique<RecordingHTTPClient>(log));
    try {
        provider.transcribe(audio.path(), "ja");
        ADD_FAILURE();
    } catch (const HTTPTransportError& error) {
        EXPECT_STREQ(error.what(), "Operation timed out after 60000 milliseconds");
    }
}

TEST(GroqTranscriptionProviderTest, RefusesAMissingClient) {
    // The null client is refused by the constructor, so the mistake shows before there is any
    // audio to send.
    EXPECT_THROW(GroqTranscriptionProvider(apiKey, nullptr), std::invalid_argument);
}

TEST(GroqTranscriptionProviderTest, AnEndpointNamesTheURLAndModelAndAKeylessOneSendsNoAuthorization) {
    const AudioFile audio("abc");
    struct Case {
        std::optional<std::string> key;
        std::string url;
        std::string model;
    };
    // With an Endpoint the URL is used exactly as given; no path is added, unlike with a base URL.
    // No key means no Authorization header, which leaves Content-Type alone. An empty model still
    // sends its part, with an empty value.
    for (const Case& c :
         {Case{apiKey, "https://stt.example.org/v1/audio/transcriptions", "whisper-large-v3-turbo"},
          Case{std::nullopt, "http://127.0.0.1:8080/inference", "Systran/faster-whisper-large-v3"},
          Case{std::nullopt, "http://localhost:9/x", ""}}) {
        // The client goes into the provider below, while the log stays here and shows the request
        // afterwards.
        auto [client, log] = RecordingHTTPClient::answering({200, R"({"text":"x"})"});
        const GroqTranscriptionProvider provider(c.key, std::move(client),
                                                 GroqTranscriptionProvider::Endpoint{c.url, c.model});
        EXPECT_EQ(provider.transcribe(audio.path(), "ja"), "x");
        const auto request = log->snapshot().at(0);
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.headers.size(), c.key ? 2u : 1u);
        EXPECT_EQ(request.headers.count("Authorization"), c.key ? 1u : 0u);
        const std::string boundary = boundaryOf(request);
        // Compares from the start of the body up to the delimiter after the model, so a model name
        // with something added to it would fail too.
        EXPECT_EQ(request.body.rfind("--" + boundary +
                                         "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" +
                                         c.model + "\r\n--" + boundary + "\r\n",
                                     0),
                  0u)
            << request.body;
    }
}

TEST(GroqTranscriptionProviderTest, AModelWithALineBreakIsRefusedBeforeAnyRequest) {
    // The model is written as it is into the multipart body, where a line break could start a new
    // header or part. NUL is refused as well; its string needs the explicit length 3, since it
    // would otherwise end after "a".
    for (const std::string& model :
         std::vector<std::string>{"a\r\nContent-Disposition: x", "a\n", std::string("a\0b", 3)}) {
        auto [client, log] = RecordingHTTPClient::answering({200, R"({"text":"x"})"});
        // The constructor itself throws, so transcribe is not even called.
        EXPECT_THROW(
            GroqTranscriptionProvider(std::nullopt, std::move(client),
                                      GroqTranscriptionProvider::Endpoint{"https://x.example/", model}),
            std::invalid_argument);
    }
}

TEST(GroqTranscriptionProviderTest, FailuresCarryTheHTTPStatus) {
    const AudioFile audio("a");
    for (const int status : {0, 401, 503}) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        // The body "{}" has no "text" and would be a decoding error after a success. Getting a
        // VoiceInputError shows that the status is judged before the body is decoded.
        const auto provider = providerAnswering({status, "{}"}, log);
        try {
            provider.transcribe(audio.path(), "ja");
            ADD_FAILURE() << status;
        } catch (const VoiceInputError& e) {
            // A status of 0 comes back as an optional that holds 0, not as an empty one.
            EXPECT_EQ(e.httpStatus(), std::optional<std::int64_t>(status));
            EXPECT_EQ(e, VoiceInputError::providerFailed("Groq transcription failed with HTTP " +
                                                         std::to_string(status) + "."));
        }
    }
}

namespace {

/// A verbose answer of `count` segments, every one "ご視聴ありがとうございました" from 0.5 s to 1.5 s.
std::string stockPhraseAnswer(std::size_t count) {
    std::string text;
    std::string segments;
    // Text and segments grow together, so the top-level "text" equals the segments joined in
    // order. The comma goes before each segment but the first; a count of 0 gives an empty text
    // and an empty list, still valid JSON.
    for (std::size_t i = 0; i < count; ++i) {
        text += "ご視聴ありがとうございました";
        segments += std::string(i == 0 ? "" : ",") +
                    R"({"start":0.5,"end":1.5,"text":"ご視聴ありがとうございました"})";
    }
    return R"({"text":")" + text + R"(","segments":[)" + segments + "]}";
}

} // namespace

TEST(GroqTranscriptionProviderTest, TheRecordingIsMeasuredOncePerAnswerAndAHugeAnswerOnlyUpToTheLimit) {
    const AudioFile audio(trickyAudio);
    constexpr std::size_t limit = SegmentFilter::maximumCheckedSegments;
    // One short answer and one very long one. The expectations below are worked out from `limit`,
    // so they need no change when that constant does.
    for (const std::size_t count : {std::size_t{3}, std::size_t{20000}}) {
        SCOPED_TRACE(count);
        std::shared_ptr<RecordingHTTPClient::Log> log;
        auto provider = providerAnswering({200, stockPhraseAnswer(count), {}}, log);
        std::vector<std::size_t> measured; // the number of ranges of each call
        // Takes the place of decoding the recording. The callback gets the ranges together and
        // returns one summary for each, in this case the same one, which makes the filter drop the
        // phrase. It writes to locals by reference, so these must live until transcribe has
        // returned.
        provider.setSegmentLevels(
            [&](const fs::path& file, const std::vector<AudioActivityAnalyzer::TimeRange>& ranges) {
                EXPECT_EQ(file, audio.path());
                EXPECT_EQ(ranges.front().startSeconds, 0.5);
                EXPECT_EQ(ranges.front().endSeconds, 1.5);
                measured.push_back(ranges.size());
                return std::vector<AudioActivitySummary>(ranges.size(),
                                                         AudioActivitySummary{2.0, -160.0, -160.0});
            });
        std::size_t dropped = 0;
        // Called once for each dropped segment, so the counter has to reach the number of segments
        // that were checked.
        provider.setDroppedSegmentObserver([&dropped](const DroppedSegment&) { ++dropped; });
        std::vector<std::size_t> limitReports;
        // Receives the number of segments in the answer, not the number left unchecked, and stays
        // silent when the answer is within the limit.
        provider.setSegmentLimitObserver(
            [&limitReports](std::size_t segments) { limitReports.push_back(segments); });

        const std::string text = provider.transcribe(audio.path(), "ja");
        // Segments past the limit are neither measured nor filtered. With 3 segments and a limit
        // of at least 3, all 3 are checked and dropped.
        const std::size_t checked = std::min(count, limit);
        // The braces build a list with one element, the value of `checked`. This proves a single
        // call that covered the checked ranges together, so the recording is not opened anew for
        // each segment.
        EXPECT_EQ(measured, std::vector<std::size_t>{checked});
        EXPECT_EQ(dropped, checked);
        EXPECT_EQ(limitReports, count > limit ? std::vector<std::size_t>{count} : std::vector<std::size_t>{});
        // What must remain is the text of the unchecked segments: count minus limit phrases, or an
        // empty string when the answer is within the limit.
        std::string rest;
        for (std::size_t i = checked; i < count; ++i) {
            rest += "ご視聴ありがとうございました";
        }
        EXPECT_EQ(text, rest);
    }
}

TEST(GroqTranscriptionProviderTest, SegmentsAreMeasuredInTheRecordingItself) {
    // With no measurement given, the recording is decoded: digital silence drops the sign-offs,
    // a tone keeps them, a file that is not audio keeps them (unmeasured audio drops nothing).
    const std::pair<const char*, std::string> cases[] = {
        {"silence-2s.m4a", ""},
        {"tone-1khz-minus20.m4a", "ご視聴ありがとうございましたご視聴ありがとうございました"},
        {"not-audio.m4a", "ご視聴ありがとうございましたご視聴ありがとうございました"},
    };
    // The answer is the same for each file, so the difference in the result comes from the audio
    // alone. When both segments are dropped the result is an empty string, not an error.
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        std::shared_ptr<RecordingHTTPClient::Log> log;
        auto provider = providerAnswering({200, stockPhraseAnswer(2), {}}, log);
        // A file that cannot be decoded must not make transcribe throw: the upload sends its bytes
        // as they are, and a failed measurement leaves the text whole.
        EXPECT_EQ(provider.transcribe(fs::path(SORVANE_FIXTURES_DIR) / name, "ja"), expected);
    }
}
