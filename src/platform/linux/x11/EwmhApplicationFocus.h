#pragma once

#include "app/platform/ApplicationFocus.h"

#include <memory>
#include <optional>
#include <string>

namespace sorvane {

class X11Connection;

/// The frontmost application and its focus on an EWMH desktop:
/// - frontmost application: the window in the root's _NET_ACTIVE_WINDOW; its handle is that
///   window, its identifier the WM_CLASS class ("firefox", "Gnome-terminal"), its name the
///   WM_CLASS instance, else the window title. The instance is short and stable; titles carry
///   document and page names, which do not belong in the debug log;
/// - focused element: the window that has the input focus;
/// - activate: a _NET_ACTIVE_WINDOW request to the window manager, as a pager sends it (source
///   indication 2), so focus-stealing prevention lets it through;
/// - focus: the input focus set on the saved window, when it still exists and can take it.
///
/// Windows that no longer exist give absent values or false, never an X error. Main thread.
class EwmhApplicationFocus final : public ApplicationFocus {
public:
    /// `ownWindowClass` is this program's WM_CLASS class (its windows are not remembered).
    EwmhApplicationFocus(std::shared_ptr<X11Connection> connection,
                         std::optional<std::string> ownWindowClass);

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<std::string> ownBundleIdentifier() const override { return ownWindowClass_; }
    std::optional<FocusedElement> focusedElement() override;
    bool activate(const RunningApplication& application) override;
    bool focus(const FocusedElement& element) override;

private:
    std::shared_ptr<X11Connection> connection_;
    std::optional<std::string> ownWindowClass_;
};

} // namespace sorvane
