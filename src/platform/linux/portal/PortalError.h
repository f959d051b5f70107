#pragma once

#include <stdexcept>
#include <string>

namespace sorvane {

/// A desktop portal could not do what was asked. `what()` is a readable sentence; it never holds
/// a restore token.
class PortalError : public std::runtime_error {
public:
    enum class Kind {
        noSession,  ///< no started session (consent not given, refused, or the session was closed)
        callFailed, ///< the portal answered a call with an error, or did not answer in time
    };

    PortalError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace sorvane
