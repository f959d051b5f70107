/*
 * Picks the base URL of the Groq API and rejects URLs over which the API key must not travel. The
 * environment's value comes before the stored setting, and the built-in default is used when both
 * are blank; the choice then passes the same checks wherever it came from. The checks read only
 * the text of the URL, so no host name is resolved, and the first broken rule ends them with a
 * GroqConfigurationError.
 */
#include "app/GroqConfiguration.h"

#include "core/net/GroqEndpoint.h"
#include "core/net/URLOrigin.h"
#include "core/util/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace sorvane::GroqConfiguration {

namespace {

// Takes unsigned char because std::tolower is undefined for the negative values a plain char may
// hold.
std::string lowercased(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Expects a host in lower case without its port. 127.0.0.1.example.com starts like a loopback
// address but fails at the part "example".
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    // 127.0.0.0/8 written as a dotted quad.
    if (host.rfind("127.", 0) != 0) {
        return false;
    }
    int parts = 0;
    std::size_t pos = 0;
    // With <=, a trailing dot gives one more, empty part, so "127.0.0.1." is refused. Without that
    // dot, pos ends at size + 1 and the loop stops.
    while (pos <= host.size()) {
        const std::size_t dot = std::min(host.find('.', pos), host.size());
        const std::string_view part = std::string_view(host).substr(pos, dot - pos);
        // The order matters: std::stoi runs only on one to three digits, so it can neither throw
        // nor overflow.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        pos = dot + 1;
    }
    return parts == 4;
}

/// Checks `url`; a rejection reads "invalid <what>: <why>".
void validate(const std::string& url, const std::string& what, const char* noun) {
    // Always throws, so the code after a call can rely on the rule just checked; without a known
    // scheme, authorityStart would still be 0.
    const auto reject = [&what](const std::string& why) {
        throw GroqConfigurationError("invalid " + what + ": " + why);
    };
    for (const unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) {
            reject("it contains white space or control characters");
        }
    }
    // The URL as the messages quote it: never its user name, password, query or fragment.
    const std::string shown = redactedURL(url);
    const std::string lower = lowercased(url);
    bool secure = false;
    std::size_t authorityStart = 0;
    if (lower.rfind("https://", 0) == 0) {
        secure = true;
        authorityStart = 8;
    } else if (lower.rfind("http://", 0) == 0) {
        authorityStart = 7;
    } else {
        reject("it must begin with https:// (\"" + shown + "\")");
    }
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const std::string authority = lower.substr(authorityStart, authorityEnd - authorityStart);
    if (authority.find('@') != std::string::npos) {
        // Do not repeat the URL: the part before '@' may be a password.
        reject("user names and passwords in the URL are not supported");
    }
    if (url.find_first_of("?#", authorityEnd) != std::string::npos) {
        reject(std::string(noun) + " has no query or fragment (\"" + shown + "\")");
    }
    // The host without a port; an IPv6 literal keeps its brackets.
    std::string host = authority;
    std::string port;
    if (!host.empty() && host.front() == '[') {
        // "[::1]:8080" splits into host "[::1]" and port "8080"; cutting at the first colon, as
        // the other branch does, would break the address apart.
        const std::size_t close = host.find(']');
        host = host.substr(0, close == std::string::npos ? host.size() : close + 1);
        const std::string rest = authority.substr(host.size()); // ":port", or anything else
        port = !rest.empty() && rest.front() == ':' ? rest.substr(1) : rest;
    } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) {
        reject("it names no host (\"" + shown + "\")");
    }
    // "user:pa/ss@host" would otherwise pass for the host "user" on the port "pa".
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        reject("its port is not a number (\"" + shown + "\")");
    }
    if (!secure && !isLoopbackHost(host)) {
        reject("http:// is only allowed for this machine (localhost, 127.0.0.1, [::1]); the API key must not "
               "travel "
               "unencrypted (\"" +
               shown + "\")");
    }
}

} // namespace

void validateBaseURL(const std::string& url) {
    validate(url,
             "Groq API base URL (" + std::string(baseURLEnvironmentVariable) + " or " + baseURLSettingKey +
                 ")",
             "a base URL");
}

void validateEndpointURL(const std::string& url, const std::string& settingKey) {
    validate(url, "URL in " + settingKey, "the URL");
}

// A value of only white space counts as unset, so the next source is tried. An environment value
// that is present but invalid throws; it does not fall back to the setting.
std::string apiBaseURL(const char* environmentValue, const std::optional<std::string>& settingValue) {
    std::string chosen;
    if (environmentValue != nullptr) {
        chosen = text::trimWhitespaceAndNewlines(environmentValue);
    }
    if (chosen.empty() && settingValue) {
        chosen = text::trimWhitespaceAndNewlines(*settingValue);
    }
    if (chosen.empty()) {
        chosen = GroqEndpoint::defaultBaseURL;
    }
    validateBaseURL(chosen);
    return chosen;
}

std::string apiBaseURL(const Settings& settings) {
    return apiBaseURL(std::getenv(baseURLEnvironmentVariable), settings.stringValue(baseURLSettingKey));
}

} // namespace sorvane::GroqConfiguration
