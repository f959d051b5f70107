#pragma once

#include <stdexcept>
#include <string>

namespace sorvane {

/// A failure of the Wayland backends. `what()` is a readable sentence naming the cause.
class WaylandError : public std::runtime_error {
public:
    enum class Kind {
        noCompositor,     ///< WAYLAND_DISPLAY is not set or names no reachable compositor
        connectionBroken, ///< the connection was lost, or the compositor ended it with an error
        notOffered,       ///< the compositor does not offer a protocol the operation needs
        keymapFailed,     ///< the virtual keyboard's keymap could not be built or handed over
    };

    WaylandError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace sorvane
