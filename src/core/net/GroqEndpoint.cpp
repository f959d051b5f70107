/*
 * Builds request URLs; an empty or all-slash base leaves just the path.
 */
#include "core/net/GroqEndpoint.h"

namespace sorvane::GroqEndpoint {

std::string join(const std::string& baseURL, const char* path) {
    std::string url = baseURL;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url + path;
}

} // namespace sorvane::GroqEndpoint
