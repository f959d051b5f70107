/*
 * Asks a chat model to tidy a transcript and returns the text of its first choice. clean builds
 * the JSON request, sends it with the key in a header, turns bad statuses into exceptions and
 * passes a 2xx body to decodeAnswer, which checks the shape before reading it. The calls change no
 * members, so one request leaves nothing behind for the next.
 */
#include "core/pipeline/GroqCleanupProvider.h"

#include "core/pipeline/ResponseDecodingError.h"
#include "core/util/SecureClear.h"
#include "core/util/Text.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace sorvane {

namespace {

using nlohmann::json;

// Expects an object; the caller tests is_object() before calling. A missing member and one of
// another type, null included, both give false.
bool isStringMember(const json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string();
}

} // namespace

GroqCleanupProvider::GroqCleanupProvider(std::string apiKey, std::string model,
                                         std::unique_ptr<HTTPClient> httpClient, std::string baseURL)
    : apiKey_(std::move(apiKey)), model_(std::move(model)), httpClient_(std::move(httpClient)),
      endpointURL_(GroqEndpoint::join(baseURL, GroqEndpoint::chatCompletionsPath)) {
    if (!httpClient_) {
        throw std::invalid_argument("GroqCleanupProvider needs an HTTP client");
    }
}

GroqCleanupProvider::~GroqCleanupProvider() {
    secureClear(apiKey_);
}

long long GroqCleanupProvider::maxTokens(const std::string& transcript) {
    // 30 characters give 60, raised to 80; 100 characters give 200. Counting graphemes rather than
    // bytes keeps the limit from growing with the UTF-8 length of the script.
    return std::max<long long>(80, 2 * static_cast<long long>(text::graphemeCount(transcript)));
}

std::string GroqCleanupProvider::clean(const std::string& transcript, const std::string& prompt) const {
    const json request = {
        {"model", model_},
        {"messages", json::array({
                         {{"role", "system"}, {"content", prompt}},
                         {{"role", "user"}, {"content", "<transcription>" + transcript + "</transcription>"}},
                     })},
        {"max_tokens", maxTokens(transcript)},
        {"temperature", 0},
    };
    std::string body;
    // The strict handler makes dump throw on malformed UTF-8 instead of replacing or dropping
    // bytes. This happens before anything is sent, and covers the model name and prompt as well as
    // the transcript.
    try {
        body = request.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
    } catch (const json::type_error&) {
        throw std::invalid_argument("the cleanup request cannot be encoded: a text is not valid UTF-8");
    }

    // The guard below refers to a string inside this map, so the map must be declared first:
    // locals are destroyed in reverse order, and the string still exists when it is cleared.
    HTTPHeaders headers = {{"Content-Type", "application/json"}};
    // The header's copy of the key is overwritten once the request is done, however it ends.
    const ClearOnExit clearAuthorization(headers.emplace("Authorization", "Bearer " + apiKey_).first->second);
    const HTTPResponse response = httpClient_->send(endpointURL_, "POST", headers, body);

    // Tested before the range check, which 429 would also fail; otherwise a rate limit would be
    // reported as an ordinary failure.
    if (response.statusCode == 429) {
        throw VoiceInputError::providerRateLimited("groq-cleanup");
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw VoiceInputError::providerFailed("Groq cleanup failed with HTTP " +
                                              std::to_string(response.statusCode) + ".");
    }

    return decodeAnswer(response.data, transcript);
}

std::string GroqCleanupProvider::decodeAnswer(const std::string& body, const std::string& transcript) {
    json answer;
    try {
        // parse_error and out_of_range derive from json::exception, so the general handler has to
        // come last. A number such as 1e999 takes the out_of_range path.
        answer = json::parse(body);
    } catch (const json::parse_error&) {
        throw ResponseDecodingError("the cleanup answer is not valid JSON");
    } catch (const json::out_of_range&) {
        // The library's message would quote the number; ours names only what was wrong.
        throw ResponseDecodingError("the cleanup answer holds a number too large to read");
    } catch (const json::exception&) {
        throw ResponseDecodingError("the cleanup answer cannot be read");
    }
    if (!answer.is_object()) {
        throw ResponseDecodingError("the cleanup answer is not a JSON object");
    }
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array()) {
        throw ResponseDecodingError("the cleanup answer has no \"choices\" array");
    }
    // Every choice must be well-formed, not only the one that is used.
    for (const json& choice : *choices) {
        // The end iterator stands in when the choice is not an object, and the test for that comes
        // first in the condition below, so message is not dereferenced unless it was found.
        const auto message = choice.is_object() ? choice.find("message") : choice.end();
        if (!choice.is_object() || message == choice.end() || !message->is_object() ||
            !isStringMember(*message, "role") || !isStringMember(*message, "content")) {
            throw ResponseDecodingError(
                "the cleanup answer has a choice without a message with string \"role\" and \"content\"");
        }
    }
    // An empty array passes the loop untouched, so {"choices":[]} returns the transcript. This
    // must precede front(), which is undefined on an empty array.
    if (choices->empty()) {
        return transcript;
    }
    // The loop has already checked both members and the string type, so these lookups do not throw
    // for shape.
    return choices->front().at("message").at("content").get<std::string>();
}

} // namespace sorvane
