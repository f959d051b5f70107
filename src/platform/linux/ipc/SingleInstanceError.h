#pragma once

#include <stdexcept>
#include <string>

namespace sorvane {

/// Why the single-instance lock or the toggle socket could not be set up. `what()` is a sentence
/// that names the folder or file and, where the user can act, what to do.
class SingleInstanceError : public std::runtime_error {
public:
    enum class Kind {
        unsafeFolder, ///< the runtime folder is a link, someone else's, or open to others
        folderFailed, ///< the runtime folder could not be created or inspected
        lockFailed,   ///< the lock file could not be opened or locked (other than being held)
        socketFailed, ///< the toggle socket could not be created, bound or listened on
    };

    SingleInstanceError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

} // namespace sorvane
