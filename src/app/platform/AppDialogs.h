#pragma once

namespace sorvane {

/// The key and diagnostics dialogs. Each runs modally on the main thread and writes its own log
/// lines; none of them ever shows the key.
class AppDialogs {
public:
    virtual ~AppDialogs() = default;

    /// At launch: offers the key onboarding (after a short wait) when there is no key and the
    /// user has not dismissed it.
    virtual void showGroqAPIKeyOnboardingIfNeeded() = 0;
    /// Asks for a key and stores it; `markDismissedOnSave` also ends the onboarding on success.
    virtual void showGroqAPIKeySetupDialog(bool markDismissedOnSave) = 0;
    /// Says whether a key is set.
    virtual void showGroqAPIKeyStatusDialog() = 0;
    /// The checklist of what voice input needs, with the log's location.
    virtual void showDiagnosticsDialog() = 0;
};

} // namespace sorvane
