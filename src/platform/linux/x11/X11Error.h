#pragma once

#include <stdexcept>
#include <string>

namespace sorvane {

/// A failure of the X11 backends. `what()` is a readable sentence naming the cause.
class X11Error : public std::runtime_error {
public:
    enum class Kind {
        noDisplay,        ///< DISPLAY is not set or names no reachable X server
        connectionBroken, ///< the connection to the X server has been lost
        missingExtension, ///< the server lacks an extension the operation needs (XTEST, XKB)
        requestFailed,    ///< the server answered a request with an error or no answer
        noKeyForSymbol,   ///< no key of the keyboard produces a needed symbol
    };

    X11Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace sorvane
