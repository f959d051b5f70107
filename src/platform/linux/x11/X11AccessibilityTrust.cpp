/*
 * Asks the connection at each call, so a lost server reads as untrusted.
 */
#include "X11AccessibilityTrust.h"

#include "X11Connection.h"

namespace sorvane {

bool X11AccessibilityTrust::isProcessTrusted() {
    return connection_->hasXTest();
}

} // namespace sorvane
