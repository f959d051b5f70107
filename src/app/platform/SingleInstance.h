#pragma once

#include <functional>
#include <string>

namespace sorvane {

/// One running instance per user, and the channel through which `sorvane toggle` reaches it.
class SingleInstance {
public:
    virtual ~SingleInstance() = default;

    /// Takes the per-user instance lock; false when another instance holds it. While it is held,
    /// every toggle sent from the command line is handed to `onToggle` with its source tag,
    /// possibly on another thread.
    virtual bool acquire(std::function<void(const std::string& source)> onToggle) = 0;
};

} // namespace sorvane
