/*
 * Takes a snapshot of the window and element in front, and later tells whether that same window is
 * in front again. Windows are matched by handle; class and name serve only as text.
 */
#include "app/delivery/DeliveryTarget.h"

namespace sorvane {

DeliveryTarget DeliveryTarget::capture(ApplicationFocus& focus) {
    DeliveryTarget target;
    std::optional<RunningApplication> current = focus.frontmostApplication();
    target.isOwnWindow = current && current->bundleIdentifier == focus.ownBundleIdentifier();
    if (!current || target.isOwnWindow) {
        return target; // nothing in front, or this program itself: it never remembers itself
    }
    target.application = std::move(current);
    // Asked only once this program's own window is ruled out, so `element` is never one of its own
    // fields.
    target.element = focus.focusedElement();
    return target;
}

bool DeliveryTarget::isWindow(const std::optional<RunningApplication>& window) const {
    return application && window && window->handle == application->handle;
}

bool DeliveryTarget::isFrontmost(ApplicationFocus& focus) const {
    const std::optional<RunningApplication> current = focus.frontmostApplication();
    // A target captured in this program's own window has no application either, so it gives false
    // while any window is in front.
    return application ? isWindow(current) : !current.has_value();
}

std::string DeliveryTarget::windowClass() const {
    return application && application->bundleIdentifier ? *application->bundleIdentifier : std::string();
}

std::string DeliveryTarget::nameOf(const std::optional<RunningApplication>& application) {
    return application && application->localizedName ? *application->localizedName : "nil";
}

} // namespace sorvane
