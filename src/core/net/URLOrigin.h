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

/// A URL as it may be shown or logged: what may hold a secret is replaced by "…". A user name and
/// password become "…@" ("https://…@host/path"), a query "?…" and a fragment "#…"
/// ("https://host/path?…#…"); an authority that is not a host and port (a password holding "/",
/// "?" or "#") is hidden up to its last "@", or whole. White space and control characters are
/// percent-encoded. Scheme, host, port and path stay as written. Works on any text, a URL or not.
std::string redactedURL(std::string_view url);

} // namespace sorvane
