#pragma once

#include "app/platform/ApplicationFocus.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sorvane::fakes {

/// A desktop with one frontmost application set by the test. Activating an application makes it
/// frontmost, unless its window was closed (activation answers false) or the desktop refuses
/// activations (it answers true and nothing changes); each successful element query hands out a
/// new element.
class FakeApplicationFocus final : public ApplicationFocus {
public:
    static constexpr const char* ownIdentifier = "sorvane";

    std::optional<RunningApplication> frontmostApplication() override { return frontmost_; }
    std::optional<std::string> ownBundleIdentifier() const override { return ownIdentifier; }
    std::optional<FocusedElement> focusedElement() override {
        if (!elementQuerySucceeds_ || !frontmost_) {
            return std::nullopt;
        }
        return FocusedElement{++lastElement_};
    }
    bool activate(const RunningApplication& application) override {
        activations_.push_back(application);
        if (closed_.contains(application.handle)) {
            return false;
        }
        if (activationsTakeEffect_) {
            frontmost_ = application;
        }
        return true;
    }
    bool focus(const FocusedElement& element) override {
        focusedElements_.push_back(element);
        return focusSucceeds_;
    }

    /// The frontmost application from now on; "self" as identifier means this program.
    void setFrontmost(const std::string& identifier, std::optional<std::string> name) {
        frontmost_ = RunningApplication{++lastApplication_, identifier == "self" ? ownIdentifier : identifier,
                                        std::move(name)};
    }
    void setFrontmost(std::optional<RunningApplication> application) { frontmost_ = std::move(application); }
    void setNoFrontmost() { frontmost_.reset(); }
    void setElementQuerySucceeds(bool succeeds) { elementQuerySucceeds_ = succeeds; }
    void setFocusSucceeds(bool succeeds) { focusSucceeds_ = succeeds; }
    /// The window of `application` is gone: it cannot be activated any more.
    void closeWindow(const RunningApplication& application) { closed_.insert(application.handle); }
    /// Whether an activation brings the window to the front (a desktop may refuse).
    void setActivationsTakeEffect(bool takeEffect) { activationsTakeEffect_ = takeEffect; }

    const std::vector<RunningApplication>& activations() const { return activations_; }
    const std::vector<FocusedElement>& focusedElements() const { return focusedElements_; }

private:
    std::optional<RunningApplication> frontmost_;
    bool elementQuerySucceeds_ = true;
    bool focusSucceeds_ = true;
    bool activationsTakeEffect_ = true;
    std::set<std::uint64_t> closed_;
    std::uint64_t lastApplication_ = 100;
    std::uint64_t lastElement_ = 0;
    std::vector<RunningApplication> activations_;
    std::vector<FocusedElement> focusedElements_;
};

} // namespace sorvane::fakes
