/*
 * Checks that joining a base URL and a fixed path leaves exactly one slash between them, whatever
 * the base ends with.
 */
#include "core/net/GroqEndpoint.h"

#include <gtest/gtest.h>

using namespace sorvane;

TEST(GroqEndpointTest, JoinDropsTrailingSlashesOfTheBaseOnly) {
    struct Case {
        std::string base;
        std::string expected;
    };
    // The path brings its own slash, so all slashes at the end of the base go: 8080// becomes
    // 8080/openai. A base of slashes alone acts like an empty one and leaves the bare path.
    const Case cases[] = {
        {"https://api.groq.com", "https://api.groq.com/openai/v1/audio/transcriptions"},
        {"https://api.groq.com/", "https://api.groq.com/openai/v1/audio/transcriptions"},
        {"http://127.0.0.1:8080//", "http://127.0.0.1:8080/openai/v1/audio/transcriptions"},
        {"https://proxy.example/groq/", "https://proxy.example/groq/openai/v1/audio/transcriptions"},
        {"", "/openai/v1/audio/transcriptions"},
        {"///", "/openai/v1/audio/transcriptions"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroqEndpoint::join(c.base, GroqEndpoint::transcriptionPath), c.expected) << c.base;
    }
    EXPECT_EQ(GroqEndpoint::join(GroqEndpoint::defaultBaseURL, GroqEndpoint::chatCompletionsPath),
              "https://api.groq.com/openai/v1/chat/completions");
}
