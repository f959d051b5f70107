// The Groq providers over the real transport (CurlHTTPClient) against the local test server.

#include "core/net/CurlHTTPClient.h"
#include "core/pipeline/FaithfulCleanupProvider.h"
#include "core/pipeline/FallbackTranscriptionProvider.h"
#include "core/pipeline/FillerRemovalCleanupProvider.h"
#include "core/pipeline/GroqCleanupProvider.h"
#include "core/pipeline/GroqTranscriptionProvider.h"
#include "core/pipeline/VoiceInputPipeline.h"
#include "core/util/UUID.h"
#include "support/LocalHTTPServer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

using namespace sorvane;
using sorvane::testing::LocalHTTPServer;
using sorvane::testing::RecordedRequest;
using sorvane::testing::ScriptedResponse;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Kept in one place because the tests look for it both where it must appear, in the Authorization
// header, and where it must not, in an error text.
constexpr const char* apiKey = "gsk_wire_test_7f3a";

// A temporary recording with known content: the file exists as long as the object does, and
// bytes() keeps a copy to compare with what the server received.
class AudioFile {
public:
    // The random UUID in the name keeps tests that run at the same time from writing to one
    // another's files.
    explicit AudioFile(std::size_t size)
        : path_(fs::temp_directory_path() / ("Sorvane-" + UUID::random().uuidString() + ".m4a")) {
        bytes_.resize(size);
        for (std::size_t i = 0; i < size; ++i) {
            // Keeps the low eight bits of the shifted product, so a given size yields the same
            // bytes each time. Index 0 gives a zero byte and index 1 gives 989, stored as 0xDD, so
            // the upload must cope with data that is not text.
            bytes_[i] = static_cast<char>((i * 7919u) >> 3);
        }
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a provider opens it. Binary mode prevents line-end translation.
        std::ofstream(path_, std::ios::binary) << bytes_;
    }
    ~AudioFile() {
        // The overload with an error code does not throw when the file cannot be removed, which
        // matters in a destructor.
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    const std::string& bytes() const { return bytes_; }

private:
    fs::path path_;
    std::string bytes_;
};

// Names are lowered because HTTP ignores their case, and a set makes the comparison independent of
// their order.
std::set<std::string> headerNames(const RecordedRequest& request) {
    std::set<std::string> names;
    for (const auto& header : request.headers) {
        std::string lower = header.first;
        for (char& c : lower) {
            // std::tolower is undefined for negative values other than EOF, and char may be
            // signed, hence the cast.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        names.insert(lower);
    }
    return names;
}

} // namespace

TEST(GroqProvidersHTTPTest, TranscriptionRequestOnTheWire) {
    LocalHTTPServer server;
    server.enqueueResponse(ScriptedResponse::transcription(" 今日は晴れです。 "));
    const AudioFile audio(300 * 1024);
    // The trailing slash added to the base URL must not show up twice in the request target below.
    const GroqTranscriptionProvider provider(apiKey, std::make_unique<CurlHTTPClient>(),
                                             server.baseURL() + "/");
    // The spaces around the text survive: the transcription provider returns what the server sent
    // and leaves trimming to the pipeline.
    EXPECT_EQ(provider.transcribe(audio.path(), "ja"), " 今日は晴れです。 ");

    // Must hold before the next line dereferences the last request.
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest request = *server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/openai/v1/audio/transcriptions");
    // The program's two headers, plus only what HTTP itself needs: no Expect, no chunking.
    EXPECT_EQ(headerNames(request),
              (std::set<std::string>{"host", "accept", "content-length", "authorization", "content-type"}));
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + apiKey);
    const std::string contentType = *request.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=Boundary-";
    ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
    // The last nine characters of the prefix, "Boundary-", are part of the boundary itself, so the
    // cut starts nine characters before the prefix ends.
    const std::string boundary = contentType.substr(prefix.size() - 9);
    // The complete body, byte for byte: three text fields and then the file, with a delimiter
    // before each part and a closing one that ends in two more hyphens.
    const std::string expected =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3\r\n--" +
        boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nja\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n"
        "Content-Type: audio/m4a\r\n\r\n" +
        audio.bytes() + "\r\n--" + boundary + "--\r\n";
    // A plain truth check, because EXPECT_EQ would print some 300 KB of binary data on a mismatch.
    EXPECT_TRUE(request.body == expected);
    EXPECT_EQ(request.header("Content-Length"), std::to_string(expected.size()));
}

TEST(GroqProvidersHTTPTest, StatusRulesOverTheWire) {
    LocalHTTPServer server;
    const AudioFile audio(100);
    // The body would decode to a text, so the test also shows that the status is looked at first.
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"text":"ignored"})");
    limited.headers.emplace_back("retry-after", "7");
    // The three answers are used up in this order by the three calls below: rate limit, refused
    // key, and a 200 that carries no JSON.
    server.enqueueResponse(limited);
    server.enqueueResponse(ScriptedResponse::json(401, R"({"error":{"message":"Invalid API Key"}})"));
    server.enqueueResponse(ScriptedResponse::json(200, "<html></html>"));
    const GroqTranscriptionProvider provider(apiKey, std::make_unique<CurlHTTPClient>(), server.baseURL());
    try {
        provider.transcribe(audio.path(), "ja");
        ADD_FAILURE();
    } catch (const VoiceInputError& error) {
        EXPECT_STREQ(error.what(), "groq の無料枠またはレート制限に達しました。");
        EXPECT_EQ(error.retryAfterSeconds(), 7.0) << "the answer's Retry-After, whatever its case";
    }
    try {
        provider.transcribe(audio.path(), "ja");
        ADD_FAILURE();
    } catch (const VoiceInputError& error) {
        // The message is built from the status; the server's own "Invalid API Key" does not appear
        // in it.
        EXPECT_EQ(error, VoiceInputError::providerFailed("Groq transcription failed with HTTP 401."));
    }
    // A success status is not enough: a body that is not JSON still ends in an exception.
    EXPECT_THROW(provider.transcribe(audio.path(), "ja"), std::runtime_error);
}

TEST(GroqProvidersHTTPTest, TranscriptionTimesOutWithAShortLimit) {
    LocalHTTPServer server;
    ScriptedResponse late = ScriptedResponse::transcription("late");
    late.delay = 30s; // cut short when the server goes away
    server.enqueueResponse(late);
    const AudioFile audio(1000);
    // The client gives up after 250 ms while the answer is held back for 30 s, so the timeout must
    // come first.
    const GroqTranscriptionProvider provider(apiKey, std::make_unique<CurlHTTPClient>(250ms),
                                             server.baseURL());
    try {
        provider.transcribe(audio.path(), "ja");
        ADD_FAILURE();
    } catch (const HTTPTransportError& error) {
        EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
        // The error text may end up in front of a user or in a log, so it must not contain the
        // key.
        EXPECT_EQ(std::string(error.what()).find(apiKey), std::string::npos);
    }
}

TEST(GroqProvidersHTTPTest, CleanupRequestOnTheWire) {
    LocalHTTPServer server;
    server.enqueueResponse(ScriptedResponse::chatCompletion("今日は晴れです。"));
    const GroqCleanupProvider provider(apiKey, "llama-3.1-8b-instant", std::make_unique<CurlHTTPClient>(),
                                       server.baseURL());
    EXPECT_EQ(provider.clean("えー今日は晴れです", "直して"), "今日は晴れです。");
    const RecordedRequest request = *server.lastRequest();
    EXPECT_EQ(request.target, "/openai/v1/chat/completions");
    EXPECT_EQ(headerNames(request),
              (std::set<std::string>{"host", "accept", "content-length", "authorization", "content-type"}));
    // Compared as a whole, so a charset parameter after the type would fail.
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["messages"][1]["content"], "<transcription>えー今日は晴れです</transcription>");
    // The transcript has nine characters; twice that is 18, so the minimum of 80 applies.
    EXPECT_EQ(body["max_tokens"], 80);
}

TEST(GroqProvidersHTTPTest, GuardedChatCleanupFallsBackWhenTheChatAnswersOrIsLate) {
    LocalHTTPServer server;
    // A faithful answer, one that answers the question instead of tidying it, and a late one.
    server.enqueueResponse(ScriptedResponse::chatCompletion("明日の東京の天気は？"));
    server.enqueueResponse(ScriptedResponse::chatCompletion("明日の東京は晴れ、最高気温は15度の予報です。"));
    ScriptedResponse late = ScriptedResponse::chatCompletion("明日の東京の天気は？");
    late.delay = 30s; // cut short when the server goes away
    // The queue order fixes what each of the three clean() calls below meets, so the calls cannot
    // be swapped.
    server.enqueueResponse(late);

    std::vector<std::string> reports;
    // The chat provider comes first and the rule-based one steps in when its answer is rejected or
    // fails. The callback records the reason for each rejection.
    const FaithfulCleanupProvider provider(
        std::make_unique<GroqCleanupProvider>(apiKey, "llama-3.1-8b-instant",
                                              std::make_unique<CurlHTTPClient>(250ms), server.baseURL()),
        std::make_unique<FillerRemovalCleanupProvider>(), [&](const FaithfulCleanupProvider::Report& report) {
            reports.push_back(std::string(FaithfulCleanupProvider::rawValue(report.rejection)));
        });
    // The chat only added a question mark, which counts as faithful, so its answer is used and
    // nothing is reported.
    EXPECT_EQ(provider.clean("明日の東京の天気は", "整えて"), "明日の東京の天気は？");
    EXPECT_TRUE(reports.empty());
    // Here the chat replies with a forecast. The rules then clean the transcript instead, dropping
    // "えーと、", which happens to give the same text as the first call.
    EXPECT_EQ(provider.clean("えーと、明日の東京の天気は？", "整えて"), "明日の東京の天気は？");
    // The third answer exceeds the client's 250 ms, and the rules supply the text again.
    EXPECT_EQ(provider.clean("えーと、明日の東京の天気は？", "整えて"), "明日の東京の天気は？");
    // The returned texts are identical, so the reports are what tells the two causes apart: a
    // rejected answer first, then a failed call.
    EXPECT_EQ(reports, (std::vector<std::string>{"answered-question", "failed"}));
}

TEST(GroqProvidersHTTPTest, PipelineWithGroqTranscriptionAndFillerRemoval) {
    LocalHTTPServer server;
    server.enqueueResponse(ScriptedResponse::transcription("\u3000えーと、今日は、なんか 晴れ です 。\n"));
    const AudioFile audio(2048);
    const VoiceInputPipeline pipeline(std::make_unique<GroqTranscriptionProvider>(
                                          apiKey, std::make_unique<CurlHTTPClient>(), server.baseURL()),
                                      std::make_unique<FillerRemovalCleanupProvider>());
    const VoiceInputResult result = pipeline.run(audio.path(), VoiceProfile::defaultJapanese());
    // The raw transcript has lost the ideographic space and the line break at its ends but keeps
    // its fillers and inner spaces.
    EXPECT_EQ(result.rawTranscript, "えーと、今日は、なんか 晴れ です 。");
    // Cleanup then drops the leading "えーと、", the なんか after the comma with its space, and the space
    // before the full stop.
    EXPECT_EQ(result.finalText, "今日は、晴れ です。");
    EXPECT_TRUE(fs::exists(audio.path())); // the recording belongs to the caller
}

// Over the wire: a first server that stalls past the transport's limit, refuses the connection
// or answers 503 hands the same upload to the second one, once.
TEST(GroqProvidersHTTPTest, AStalledRefusingOrFailingServerHandsTheUploadToTheFallback) {
    const AudioFile audio(4000);
    LocalHTTPServer fallbackServer;
    // A default response instead of a queued one, since the fallback server has to answer in each
    // of the three rounds.
    fallbackServer.setDefaultResponse(ScriptedResponse::transcription("fallback"));
    // This server is started only to obtain an address on which nothing listens afterwards. The
    // URL has to be read before the reset; connecting to it later is then refused.
    auto closed = std::make_unique<LocalHTTPServer>();
    const std::string refusingURL = closed->url("/inference");
    closed.reset();

    LocalHTTPServer stalling;
    ScriptedResponse late = ScriptedResponse::transcription("late");
    late.delay = 30s; // cut short when the server goes away
    stalling.setDefaultResponse(late);
    LocalHTTPServer failing;
    failing.setDefaultResponse(ScriptedResponse::json(503, R"({"error":"overloaded"})"));

    for (const std::string& firstURL : {stalling.url("/inference"), refusingURL, failing.url("/inference")}) {
        // Adds the first server's URL to failure messages, which otherwise would not tell the
        // three rounds apart.
        SCOPED_TRACE(firstURL);
        // Without this the count of one checked below would hold in the first round only.
        fallbackServer.clearRequests();
        std::vector<std::string> reasons;
        // The first provider gets no key and a limit of 300 ms, which the stalling server exceeds.
        // The fallback gets a key and 10 s, so a slow machine does not make it time out as well.
        const FallbackTranscriptionProvider provider(
            std::make_unique<GroqTranscriptionProvider>(
                std::nullopt, std::make_unique<CurlHTTPClient>(300ms),
                GroqTranscriptionProvider::Endpoint{firstURL, "whisper-large-v3"}),
            [&] {
                // The fallback names a different model, so the model field in the received body
                // shows which provider built the request.
                return std::make_unique<GroqTranscriptionProvider>(
                    apiKey, std::make_unique<CurlHTTPClient>(10s),
                    GroqTranscriptionProvider::Endpoint{fallbackServer.url("/v1/audio/transcriptions"),
                                                        "whisper-large-v3-turbo"});
            },
            [&](const std::string& reason) { reasons.push_back(reason); });
        EXPECT_EQ(provider.transcribe(audio.path(), "ja"), "fallback");
        ASSERT_EQ(fallbackServer.requestCount(), 1u);
        const RecordedRequest request = *fallbackServer.lastRequest();
        EXPECT_NE(request.body.find(audio.bytes()), std::string::npos) << "the same recording";
        EXPECT_NE(request.body.find("\r\n\r\nwhisper-large-v3-turbo\r\n"), std::string::npos);
        // Only the number of reasons is checked, because their wording differs between a timeout,
        // a refusal and a 503.
        EXPECT_EQ(reasons.size(), 1u);
    }
    // Counted over the whole loop: these two servers were each tried once, in their own round, and
    // not again after failing.
    EXPECT_EQ(stalling.requestCount(), 1u);
    EXPECT_EQ(failing.requestCount(), 1u);
}
