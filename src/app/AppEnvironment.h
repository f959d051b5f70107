#pragma once

#include "app/ProcessingSteps.h"
#include "app/platform/AccessibilityTrust.h"
#include "app/platform/AppDialogs.h"
#include "app/platform/ApplicationFocus.h"
#include "app/platform/BackgroundExecutor.h"
#include "app/platform/FailureNotifications.h"
#include "app/platform/HotkeyController.h"
#include "app/platform/MainLoop.h"
#include "app/platform/MicrophonePermission.h"
#include "app/platform/OverlayWindowController.h"
#include "app/platform/Recorder.h"
#include "app/platform/RecordingHistory.h"
#include "app/platform/Settings.h"
#include "app/platform/SingleInstance.h"
#include "app/platform/StatusMenuController.h"
#include "app/platform/TextDelivery.h"
#include "app/platform/TranscriptPopupController.h"
#include "app/platform/Workspace.h"
#include "app/platform/YouTubePauseController.h"
#include "core/audio/AudioActivitySummary.h"
#include "core/pipeline/Providers.h"
#include "core/util/UUID.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sorvane {

/// Everything the AppDelegate reaches outside itself: the desktop through the platform
/// interfaces, and the per-recording services as factories. Every member must be set, except those marked
/// optional.
struct AppEnvironment {
    std::shared_ptr<MainLoop> mainLoop;
    std::shared_ptr<BackgroundExecutor> backgroundExecutor;

    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<OverlayWindowController> overlay;
    std::shared_ptr<TranscriptPopupController> transcriptPopup;
    std::shared_ptr<ApplicationFocus> applicationFocus;
    std::shared_ptr<AccessibilityTrust> accessibility;
    std::shared_ptr<TextDelivery> textDelivery;
    std::shared_ptr<YouTubePauseController> youTubePauseController;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<RecordingHistory> history;
    std::shared_ptr<MicrophonePermission> microphonePermission;
    std::shared_ptr<SingleInstance> singleInstance;
    std::shared_ptr<AppDialogs> dialogs;
    /// Optional: without it, failures show only in the overlay and the log.
    std::shared_ptr<FailureNotifications> notifications;

    /// Made at launch.
    StatusMenuFactory makeStatusMenu;
    HotkeyControllerFactory makeHotkeyController;

    /// The speech-to-text provider of one recording, built with the key just looked up.
    std::function<std::unique_ptr<TranscriptionProvider>(const std::string& apiKey)>
        makeTranscriptionProvider;
    /// Measures a finished recording; throws when the file cannot be read.
    std::function<AudioActivitySummary(const std::filesystem::path& audioFileURL)> analyzeAudio;
    /// The API key, looked up anew for every recording (writes its own log line); absent when none.
    /// Called on a worker thread, one call at a time: it may block until the user has answered
    /// the keyring's unlock prompt. A prompt the user dismissed gives an absent key.
    std::function<std::optional<std::string>()> loadAPIKey;
    /// Called when a recording has started: opens the connection to the transcription server in
    /// the background, so that the upload at the stop finds it ready. Must not block and never
    /// fails. Optional.
    std::function<void()> prepareTranscription;
    /// Whether the transcription server takes the API key (the setting transcription-key). When
    /// it answers false, no key is looked up and the provider is built with an empty key, which
    /// it does not send. Optional: unset means the key is needed.
    std::function<bool()> transcriptionTakesAPIKey;
    /// What a profile's chat cleanup needs, read anew for every recording. Optional: unset, a
    /// profile naming the chat gets the rule-based text.
    std::function<ProcessingSteps::ChatCleanupServices()> chatCleanupServices;
    /// A new recording-session identifier.
    std::function<UUID()> makeSessionID;
};

} // namespace sorvane
