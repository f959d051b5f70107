#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace sorvane {

/// A desktop portal could not do what was asked. `what()` is a readable sentence; it never holds
/// a restore token.
class PortalError : public std::runtime_error {
public:
    enum class Kind {
        noSession,  ///< no started session (consent not given, refused, or the session was closed)
        callFailed, ///< the portal answered a call with an error, or did not answer in time
    };

    PortalError(Kind kind, const std::string& message, std::string dbusErrorName = {})
        : std::runtime_error(message), kind_(kind), dbusErrorName_(std::move(dbusErrorName)) {}

    Kind kind() const noexcept { return kind_; }
    /// For callFailed: the D-Bus error the portal answered with ("org.freedesktop.DBus.Error.UnknownMethod");
    /// empty when it did not answer.
    const std::string& dbusErrorName() const noexcept { return dbusErrorName_; }

private:
    Kind kind_;
    std::string dbusErrorName_;
};

} // namespace sorvane
