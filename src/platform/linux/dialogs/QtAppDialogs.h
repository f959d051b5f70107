#pragma once

#include "app/platform/AppDialogs.h"
#include "app/platform/MainLoop.h"
#include "app/platform/Settings.h"
#include "app/platform/Workspace.h"
#include "platform/linux/diagnostics/LinuxDiagnostics.h"
#include "platform/linux/dialogs/UserPrompt.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace sorvane {

class APIKeyStore;

/// The key onboarding, setup and status dialogs and the diagnostics dialog, asked through a
/// `UserPrompt` (QtUserPrompt in the application, a double in tests). Every dialog is modal: the
/// operation that opened one goes on once the user has closed it. While one is open, a request
/// for another is logged and dropped (the open one is the user's answer in progress). Main thread.
///
/// The key never appears in a dialog, a log line or a message: it goes from the field straight to
/// `APIKeyStore::saveGroqAPIKey`. Presence tests use `APIKeyStore::hasGroqAPIKey`, which never
/// makes the keyring prompt.
class QtAppDialogs final : public AppDialogs {
public:
    /// The settings flag that ends the onboarding for good.
    static constexpr std::string_view onboardingDismissedKey = "groq-api-key-onboarding-dismissed";
    /// How long after launch the onboarding is offered.
    static constexpr double onboardingDelay = 0.5;
    /// The beginning every Groq API key has, shown in the empty key field.
    static constexpr std::string_view keyFieldPlaceholder = "gsk_...";

    struct Services {
        std::shared_ptr<MainLoop> mainLoop;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<UserPrompt> prompt;
        /// The report shown by the diagnostics dialog, made anew each time it opens.
        std::function<DiagnosticsReport()> makeDiagnosticsReport;
    };

    /// The onboarding's explanation: the key that starts and stops a dictation (the setting
    /// key-toggle), Fn only where a keyboard that reports it can be read, and in a Wayland session
    /// the desktop shortcut for `sorvane toggle` that native windows need.
    static std::string onboardingMessage(const std::string& toggleKey, bool fnReadable, bool wayland);
    /// The key setup's explanation: why the last text was refused (empty: none was), and where a
    /// stored key is (APIKeyStore::groqAPIKeyPlace; empty: none is).
    static std::string setupMessage(const std::string& keyPlace, const std::string& refusal);

    /// `keys` (the application's: standardAPIKeyStore()) must outlive the dialogs.
    QtAppDialogs(Services services, const APIKeyStore& keys);
    ~QtAppDialogs() override;
    QtAppDialogs(const QtAppDialogs&) = delete;
    QtAppDialogs& operator=(const QtAppDialogs&) = delete;

    /// Checks at once and, when the onboarding is due, checks again 0.5 s later on the main loop
    /// and shows it if it is still due.
    void showGroqAPIKeyOnboardingIfNeeded() override;
    /// Replaces how the onboarding learns whether a keyboard that reports Fn can be read (by
    /// default the input devices are asked).
    void setFnKeyCheck(std::function<bool()> fnKeyReadable) { fnKeyReadable_ = std::move(fnKeyReadable); }
    /// The onboarding: get a free key (opens the Groq console and the setup), paste a key (the
    /// setup), or later (ends the onboarding).
    void showGroqAPIKeyOnboardingDialog();
    void showGroqAPIKeySetupDialog(bool markDismissedOnSave) override;
    void showGroqAPIKeyStatusDialog() override;
    /// The checklist, the log's path and the Linux facts, with buttons to show the log in the file
    /// manager and to open the setup guide.
    void showDiagnosticsDialog() override;
    /// Shows the debug log selected in the file manager, or, before it exists, its folder (made
    /// first).
    void revealDebugLog(const std::filesystem::path& debugLogFile);

private:
    bool onboardingDue() const;
    /// Asks, unless another dialog is open (then logs `what` and answers `closed`).
    bool beginDialog(std::string_view what);
    void setupDialog(bool markDismissedOnSave);
    PromptAnswer ask(const PromptRequest& request);

    Services services_;
    const APIKeyStore& keys_;
    TaskHandle onboardingTask_;
    std::function<bool()> fnKeyReadable_;
    bool dialogOpen_ = false;
};

} // namespace sorvane
