#pragma once

#include <stdexcept>
#include <string>

namespace sorvane {

/// Why the uinput keyboard could not be made or could not type. `what()` is a readable sentence
/// that names the device and what the user can do about it.
class UinputError : public std::runtime_error {
public:
    enum class Kind {
        missingDevice,    ///< the device node does not exist (module not loaded, no static node)
        permissionDenied, ///< the node exists but this user may not write it
        notUinput,        ///< the path is not a uinput device (the ioctls are refused)
        deviceFailed,     ///< the kernel refused to set up or create the virtual keyboard
        writeFailed,      ///< an event could not be written to the device
    };

    UinputError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace sorvane
