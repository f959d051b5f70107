#pragma once

#include "app/platform/ApplicationFocus.h"

#include <optional>
#include <string>

namespace sorvane {

/// Where a recording's text is to go: the window in front when the recording started and the
/// element that had the keyboard focus in it. Captured at the start and handed to the recording's
/// processing at its finish, so that a newer recording cannot redirect it.
struct DeliveryTarget {
    /// The window; absent when none was in front, or when it was one of this program's own.
    std::optional<RunningApplication> application;
    std::optional<FocusedElement> element;
    /// One of this program's own windows (the key dialog, say) had the focus: dictated text and
    /// a Return must never land in its fields or press its buttons.
    bool isOwnWindow = false;

    /// The window in front now, and its focused element; this program's own window is never
    /// remembered, only marked.
    static DeliveryTarget capture(ApplicationFocus& focus);

    /// Whether `window` is this target's window: windows are told apart by the window they were
    /// captured in, never by their class (two terminals, or two browser windows, are two targets).
    bool isWindow(const std::optional<RunningApplication>& window) const;
    /// Whether the target's window is in front now; with no window saved, whether none is.
    bool isFrontmost(ApplicationFocus& focus) const;

    /// The window's name for the log, "nil" when there is none.
    std::string name() const { return nameOf(application); }
    /// The window's class for the history, empty when unknown.
    std::string windowClass() const;

    static std::string nameOf(const std::optional<RunningApplication>& application);
};

} // namespace sorvane
