#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvane {

/// A running application as the desktop reports it.
struct RunningApplication {
    /// The backend's identity of the application's window, used to activate it again.
    std::uint64_t handle = 0;
    /// The application's identifier (the bundle identifier's counterpart); absent when unknown.
    std::optional<std::string> bundleIdentifier;
    /// The name shown to the user; absent when the application has none.
    std::optional<std::string> localizedName;

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

/// The UI element that had the keyboard focus inside an application.
struct FocusedElement {
    std::uint64_t handle = 0;
    friend bool operator==(const FocusedElement&, const FocusedElement&) = default;
};

/// Which application is in front and where its keyboard focus is, and bringing both back. Used to
/// remember where a transcript must go and to return there before pasting. Main thread.
class ApplicationFocus {
public:
    virtual ~ApplicationFocus() = default;

    /// The frontmost application; absent when there is none.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    /// This program's own identifier, compared with other applications' identifiers.
    virtual std::optional<std::string> ownBundleIdentifier() const = 0;
    /// The element that has the keyboard focus now; absent when the query fails.
    virtual std::optional<FocusedElement> focusedElement() = 0;
    /// Asks for the application's window to be brought to the front; false when that window no
    /// longer exists (nothing was asked). Whether it did come to the front shows in
    /// frontmostApplication() a moment later.
    virtual bool activate(const RunningApplication& application) = 0;
    /// Gives the element the keyboard focus; false when that failed.
    virtual bool focus(const FocusedElement& element) = 0;
};

} // namespace sorvane
