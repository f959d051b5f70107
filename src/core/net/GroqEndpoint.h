#pragma once

#include <string>

namespace sorvane::GroqEndpoint {

/// The public Groq API. Any OpenAI-compatible server can stand in through the base URL.
inline constexpr const char* defaultBaseURL = "https://api.groq.com";
inline constexpr const char* transcriptionPath = "/openai/v1/audio/transcriptions";
inline constexpr const char* chatCompletionsPath = "/openai/v1/chat/completions";

/// baseURL without trailing slashes, followed by path.
std::string join(const std::string& baseURL, const char* path);

} // namespace sorvane::GroqEndpoint
