#pragma once

#include "app/platform/AccessibilityTrust.h"

#include <memory>

namespace sorvane {

class X11Connection;

/// On X11 synthetic keys need no permission, only the XTEST extension: trusted when the display
/// has it. There is nothing to ask the user for, so `requestTrust` does nothing.
class X11AccessibilityTrust final : public AccessibilityTrust {
public:
    explicit X11AccessibilityTrust(std::shared_ptr<X11Connection> connection)
        : connection_(std::move(connection)) {}

    bool isProcessTrusted() override;
    void requestTrust() override {}

private:
    std::shared_ptr<X11Connection> connection_;
};

} // namespace sorvane
