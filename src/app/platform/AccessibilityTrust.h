#pragma once

namespace sorvane {

/// Whether this program may deliver synthetic input (the paste shortcut and Return) to other
/// applications. Main thread.
class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;

    /// True when synthetic key events can be delivered.
    virtual bool isProcessTrusted() = 0;
    /// True while the system is still to answer whether they can (a consent dialog is open):
    /// not trusted yet, but not refused either.
    virtual bool isAnswerPending() { return false; }
    /// Asks the system to let the user grant the permission, without waiting for an answer.
    /// Where the desktop offers no such prompt this does nothing.
    virtual void requestTrust() = 0;
};

} // namespace sorvane
