/*
 * Drives the cleanup provider against a recording HTTP client, so no network is touched. A helper
 * builds the provider over one canned response and hands back the log it shares with the client;
 * the test then calls clean and checks the returned text, the exception or the logged request. The
 * client is moved into the provider, which leaves the log as the test's view of what was sent. The
 * cases cover the JSON request, the token limit, the choice of answer text, and failures sorted
 * into status, decoding, encoding and transport errors.
 */
#include "core/pipeline/GroqCleanupProvider.h"

#include "RecordingHTTPClient.h"
#include "core/pipeline/ResponseDecodingError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace sorvane;
using nlohmann::json;
using sorvane::testing::RecordingHTTPClient;

namespace {

constexpr const char* apiKey = "gsk_cleanup_key_42";
constexpr const char* model = "llama-3.1-8b-instant";

// Sets `log` as an output: the caller passes an empty pointer and gets the one the client writes
// to. The log is shared, so it can still be read when the provider was a temporary that is already
// gone.
GroqCleanupProvider providerAnswering(HTTPResponse response, std::shared_ptr<RecordingHTTPClient::Log>& log,
                                      std::string baseURL = GroqEndpoint::defaultBaseURL) {
    auto [client, clientLog] = RecordingHTTPClient::answering(std::move(response));
    log = clientLog;
    return GroqCleanupProvider(apiKey, model, std::move(client), std::move(baseURL));
}

// nlohmann reads a braced list of pairs that start with a string as an object, so this gives
// {"id":...,"choices":...}. An empty array stays in the body as "choices":[].
std::string chatAnswer(const json& choices) {
    return json{{"id", "c"}, {"choices", choices}}.dump();
}

json choice(const std::string& content) {
    return {{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}};
}

// Counts units, not bytes: repeat("語", 50) is 50 characters but 150 bytes. A count of zero or less
// gives an empty string.
std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += unit;
    }
    return s;
}

} // namespace

TEST(GroqCleanupProviderTest, SendsTheChatRequest) {
    std::shared_ptr<RecordingHTTPClient::Log> log;
    const auto provider = providerAnswering({200, chatAnswer(json::array({choice("今日は晴れ")}))}, log);
    EXPECT_EQ(provider.id(), "groq-llama-instant");
    EXPECT_EQ(provider.model(), model);
    // The quotes and the line feed in the transcript force JSON escaping, which the checks on the
    // body below rely on.
    EXPECT_EQ(provider.clean("えー今日は \"晴れ\"\n", "直して"), "今日は晴れ");

    const auto requests = log->snapshot();
    // Must be an ASSERT: requests[0] on an empty list would be undefined behaviour.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.url, "https://api.groq.com/openai/v1/chat/completions");
    EXPECT_EQ(request.method, "POST");
    // Compares the whole header map, so an additional header fails the test as well as a missing
    // one.
    EXPECT_EQ(request.headers, (HTTPHeaders{{"Authorization", std::string("Bearer ") + apiKey},
                                            {"Content-Type", "application/json"}}));

    const json body = json::parse(request.body);
    // Exactly the four members checked below; a new request member has to be added here too.
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(body["model"], model);
    // The transcript has 11 characters, quotes, space and line feed included. Twice that is 22, so
    // the minimum of 80 applies.
    EXPECT_EQ(body["max_tokens"], 80);
    // Needed beside the next check because nlohmann treats 0 and 0.0 as equal when it compares
    // numbers.
    EXPECT_TRUE(body["temperature"].is_number_integer());
    EXPECT_EQ(body["temperature"], 0);
    // In the raw string \n is a JSON escape, so after parsing both sides hold a real line feed
    // inside the tags.
    EXPECT_EQ(body["messages"], json::parse(R"([
        {"role": "system", "content": "直して"},
        {"role": "user", "content": "<transcription>えー今日は \"晴れ\"\n</transcription>"}])"));
    // Compact UTF-8 JSON: no white space between tokens, Japanese written as is, integer 0.
    EXPECT_EQ(request.body.find('\n'), std::string::npos);
    // Neither the prompt nor the transcript contains a quote, colon and space in a row, so a match
    // could only come from formatting between tokens.
    EXPECT_EQ(request.body.find("\": "), std::string::npos);
    EXPECT_NE(request.body.find("\"temperature\":0"), std::string::npos);
    EXPECT_EQ(request.body.find("0.0"), std::string::npos);
    EXPECT_NE(request.body.find("<transcription>えー今日は"), std::string::npos);
}

TEST(GroqCleanupProviderTest, EmptyPromptIsSentAsAnEmptySystemMessage) {
    std::shared_ptr<RecordingHTTPClient::Log> log;
    providerAnswering({200, chatAnswer(json::array({choice("x")}))}, log).clean("", "");
    // at(0) throws if nothing was sent, which fails the test instead of reading past the end.
    const json messages = json::parse(log->snapshot().at(0).body)["messages"];
    EXPECT_EQ(messages[0], (json{{"role", "system"}, {"content", ""}}));
    EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", "<transcription></transcription>"}}));
}

TEST(GroqCleanupProviderTest, MaxTokensIsTwiceTheCharacterCountButAtLeast80) {
    struct Case {
        const char* name;
        std::string transcript;
        long long expected;
    };
    // 40 characters meet the minimum exactly and 41 are the first to pass it, 2 x 41 = 82. A
    // character here is what a reader sees as one: counting bytes would give 300 for the Japanese
    // case, and counting code points would give 180 for the 45 kana, each followed by a combining
    // mark.
    const Case cases[] = {
        {"empty", "", 80},
        {"40 ASCII", std::string(40, 'a'), 80},
        {"41 ASCII", std::string(41, 'a'), 82},
        {"100 ASCII", std::string(100, 'a'), 200},
        {"50 Japanese (150 bytes)", repeat("語", 50), 100},
        {"41 family emoji (one character each)", repeat("👨‍👩‍👧", 41), 82},
        {"kana with combining marks", repeat("か\u3099", 45), 90},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroqCleanupProvider::maxTokens(c.transcript), c.expected) << c.name;
        std::shared_ptr<RecordingHTTPClient::Log> log;
        // An empty list of choices is a valid answer, so the call succeeds and its result can be
        // ignored. This checks that the request carries the same number as maxTokens.
        providerAnswering({200, chatAnswer(json::array())}, log).clean(c.transcript, "p");
        EXPECT_EQ(json::parse(log->snapshot().at(0).body)["max_tokens"], c.expected) << c.name;
    }
}

TEST(GroqCleanupProviderTest, ChoosesTheAnswerText) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // An empty "choices" array falls back to the transcript, but an answer that is blank or
    // repeats the tags is returned as it came. A missing array is a decoding error instead, as a
    // later test shows.
    const Case cases[] = {
        {"first of two choices", chatAnswer(json::array({choice("first"), choice("second")})), "first"},
        {"no choice gives the transcript", chatAnswer(json::array()), "元の テキスト"},
        {"content untouched", chatAnswer(json::array({choice("  spaced \n")})), "  spaced \n"},
        {"echoed tags kept", chatAnswer(json::array({choice("<transcription>x</transcription>")})),
         "<transcription>x</transcription>"},
        {"white space only", chatAnswer(json::array({choice(" \n")})), " \n"},
        {"role ignored", R"({"choices":[{"message":{"role":"tool","content":"c"}}]})", "c"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        EXPECT_EQ(providerAnswering({200, c.body}, log).clean("元の テキスト", "p"), c.expected) << c.name;
    }
}

TEST(GroqCleanupProviderTest, StatusCodesDecideSuccessRateLimitOrFailure) {
    // Each case gets this same valid body, so the status alone decides the outcome. 199 and 300
    // sit just outside the accepted range 200 to 299.
    const std::string valid = chatAnswer(json::array({choice("ok")}));
    struct Case {
        std::int64_t status;
        std::optional<VoiceInputError> error;
    };
    const Case cases[] = {
        {200, std::nullopt},
        {299, std::nullopt},
        {199, VoiceInputError::providerFailed("Groq cleanup failed with HTTP 199.")},
        {300, VoiceInputError::providerFailed("Groq cleanup failed with HTTP 300.")},
        {400, VoiceInputError::providerFailed("Groq cleanup failed with HTTP 400.")},
        {429, VoiceInputError::providerRateLimited("groq-cleanup")},
        {503, VoiceInputError::providerFailed("Groq cleanup failed with HTTP 503.")},
        {0, VoiceInputError::providerFailed("Groq cleanup failed with HTTP 0.")},
    };
    for (const auto& c : cases) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        const auto provider = providerAnswering({c.status, valid}, log);
        try {
            EXPECT_EQ(provider.clean("t", "p"), "ok");
            // Reached only when clean returned, so a case that expects an error fails here.
            EXPECT_FALSE(c.error.has_value()) << c.status << " succeeded";
        } catch (const VoiceInputError& error) {
            // Must stop the test here, because the next line dereferences the optional.
            ASSERT_TRUE(c.error.has_value()) << c.status << ": " << error.what();
            EXPECT_EQ(error, *c.error) << c.status;
        }
    }
    EXPECT_STREQ(VoiceInputError::providerRateLimited("groq-cleanup").what(),
                 "groq-cleanup の無料枠またはレート制限に達しました。");
}

TEST(GroqCleanupProviderTest, MalformedSuccessBodiesFailWithADecodingError) {
    const std::string badChoice =
        "the cleanup answer has a choice without a message with string \"role\" and \"content\"";
    struct Case {
        std::string body;
        std::string message;
    };
    // 1e999 is well-formed JSON but too large for a double, so it has its own message, even in a
    // member the provider has no use for. The last case has a usable first choice and a broken
    // second one: the whole answer is refused, although the first choice is the one that would be
    // returned.
    const Case cases[] = {
        {"", "the cleanup answer is not valid JSON"},
        {"{", "the cleanup answer is not valid JSON"},
        {"[]", "the cleanup answer is not a JSON object"},
        {R"({"choices":[],"usage":{"total_time":1e999}})",
         "the cleanup answer holds a number too large to read"},
        {"{}", "the cleanup answer has no \"choices\" array"},
        {R"({"choices":null})", "the cleanup answer has no \"choices\" array"},
        {R"({"choices":{"message":{}}})", "the cleanup answer has no \"choices\" array"},
        {R"({"choices":[1]})", badChoice},
        {R"({"choices":[{}]})", badChoice},
        {R"({"choices":[{"message":"text"}]})", badChoice},
        {R"({"choices":[{"message":{"role":"assistant"}}]})", badChoice},
        {R"({"choices":[{"message":{"role":"assistant","content":null}}]})", badChoice},
        {R"({"choices":[{"message":{"content":"c"}}]})", badChoice},
        {R"({"choices":[{"message":{"role":1,"content":"c"}}]})", badChoice},
        {R"({"choices":[{"message":{"role":"a","content":"c"}},{"message":{}}]})", badChoice},
    };
    for (const auto& c : cases) {
        std::shared_ptr<RecordingHTTPClient::Log> log;
        const auto provider = providerAnswering({200, c.body}, log);
        try {
            provider.clean("t", "p");
            ADD_FAILURE() << c.body << " decoded";
        } catch (const ResponseDecodingError& error) {
            // `message` is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(error.what(), c.message) << c.body;
        }
    }
}

TEST(GroqCleanupProviderTest, TextsThatCannotBeEncodedFailBeforeAnyRequest) {
    std::shared_ptr<RecordingHTTPClient::Log> log;
    const auto provider = providerAnswering({200, chatAnswer(json::array())}, log);
    // C3 opens a two-byte UTF-8 sequence that never ends, and FF cannot occur in UTF-8 at all. The
    // transcript and the prompt are both checked.
    EXPECT_THROW(provider.clean("bad \xC3", "p"), std::invalid_argument);
    EXPECT_THROW(provider.clean("ok", "\xFF"), std::invalid_argument);
    EXPECT_TRUE(log->snapshot().empty());
}

TEST(GroqCleanupProviderTest, TransportFailuresPassThroughAndBaseURLIsJoined) {
    auto log = std::make_shared<RecordingHTTPClient::Log>();
    // Makes the client throw this instead of answering. The request is logged all the same, which
    // the URL check below depends on.
    log->failure = std::make_exception_ptr(HTTPTransportError("Could not resolve host: example.invalid"));
    const GroqCleanupProvider provider(apiKey, model, std::make_unique<RecordingHTTPClient>(log),
                                       "http://example.invalid/");
    try {
        provider.clean("t", "p");
        ADD_FAILURE();
    } catch (const HTTPTransportError& error) {
        EXPECT_STREQ(error.what(), "Could not resolve host: example.invalid");
    }
    // The slash that ends the base URL is not doubled in the joined address.
    EXPECT_EQ(log->snapshot().at(0).url, "http://example.invalid/openai/v1/chat/completions");
    // A null client is refused at construction, not at the first call.
    EXPECT_THROW(GroqCleanupProvider(apiKey, model, nullptr), std::invalid_argument);
}
