#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

/// The origin of an absolute http or https URL: scheme and host in lower case and the port when
/// it is not the scheme's default, e.g. "https://api.groq.com" or "http://127.0.0.1:8080". An
/// IPv6 host keeps its brackets. nullopt for any other scheme, a URL without a host, or one
/// with a user name or password.
std::optional<std::string> urlOrigin(std::string_view url);

} // namespace sorvane
