#pragma once

#include "app/AppEnvironment.h"
#include "app/delivery/DeliveryOutcome.h"
#include "app/delivery/DeliveryTarget.h"
#include "core/pipeline/Providers.h"
#include "core/pipeline/VoiceProfile.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvane {

/// The one owner of the recording session: turns toggles into the start and finish of
/// recordings, processes each finished recording and delivers its text, and runs the launch and
/// exit sequence. Lives on the main thread and reaches the desktop only through its environment.
/// Everything that outlives a call (held taps, metering ticks, processing, media results, menu
/// and hotkey callbacks) holds the delegate weakly and does nothing once it is gone.
class TextDeliverer;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    /// How long a tap-type Fn toggle is held so that a long press can cancel it.
    static constexpr double tapHoldSeconds = 0.45;
    /// After conversation mode is entered or left, Fn-family toggles are dropped for this long
    /// (a key remapper may deliver them late).
    static constexpr double conversationModeWindowSeconds = 0.6;
    static constexpr double meteringIntervalSeconds = 1.0 / 24.0;
    /// How long the pasted look stays.
    static constexpr double pastedPauseSeconds = 0.9;
    /// Between the idle look and the automatic conversation restart.
    static constexpr double conversationRestartPauseSeconds = 0.2;
    static constexpr double popupDurationSeconds = 3.0;
    /// A time so early that every window has passed: the starting value of the timestamps.
    static constexpr double distantPast = -63113904000.0;

    static constexpr std::string_view mediaControlSettingKey = "recording-media-control-enabled";

    /// The setup guide's section on the permission to deliver input (the Linux counterpart of the
    /// Accessibility settings pane).
    static std::string inputPermissionsGuideURL();

    /// Every member of `environment` must be set.
    static std::shared_ptr<AppDelegate> create(AppEnvironment environment);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// The launch sequence: single instance, pending unmute, status menu, hotkeys, permissions,
    /// key onboarding.
    void applicationDidFinishLaunching();
    /// At exit only the mute a recording caused is undone.
    void applicationWillTerminate();

    /// A start or stop request carrying its source tag. Main thread.
    void toggleRecording(const std::string& source);

    /// The media-control setting; false when it was never set.
    bool isMediaControlEnabled() const;

    void showGroqAPIKeySetupDialog(bool markDismissedOnSave);
    void showGroqAPIKeyStatusDialog();
    void showGroqAPIKeyOnboardingIfNeeded();
    void showDiagnosticsDialog();

    /// How many entries the "履歴" submenu shows, and how many characters of each text.
    static constexpr std::size_t historyMenuEntryCount = 10;
    static constexpr std::size_t historyMenuTitleCharacters = 20;
    /// The "履歴" submenu's entries, newest first.
    std::vector<HistoryMenuEntry> recentHistoryMenu() const;
    /// The entry's text into the active window, as the popup's "貼り付け" does.
    void pasteHistoryEntry(std::uint64_t id);
    void copyHistoryEntry(std::uint64_t id);
    /// The entry's kept audio through the processing again; the text goes to the popup and the
    /// clipboard, never pasted into whatever window is active.
    void resendHistoryEntry(std::uint64_t id);

    // Read-only view of the session state.
    bool isRecording() const { return isRecording_; }
    bool isStartingRecording() const { return isStartingRecording_; }
    bool conversationMode() const { return conversationMode_; }
    bool hasHeldTap() const { return static_cast<bool>(pendingF19Task_); }
    bool isMetering() const { return static_cast<bool>(audioLevelTimer_); }
    /// A key lookup runs on a worker (the keyring may be waiting for the user to unlock it).
    bool isLookingUpAPIKey() const { return keyLookupRunning_; }
    /// Finished recordings whose key lookup waits for the running one.
    std::size_t runsWaitingForAPIKey() const { return runsWaitingForKey_.size(); }
    double maxRecordingLevel() const { return maxRecordingLevel_; }
    const std::optional<UUID>& recordingSessionID() const { return recordingSessionID_; }
    const std::optional<SystemAudioSnapshot>& youTubeAudioSnapshot() const { return youTubeAudioSnapshot_; }
    /// The focus saved for the running (or next) recording; handed over to the recording's
    /// processing when it finishes.
    const std::optional<RunningApplication>& savedFocusApp() const { return savedTarget_.application; }
    const std::optional<FocusedElement>& savedFocusElement() const { return savedTarget_.element; }

private:
    /// An entry's text onto the clipboard and, with `sendPasteKeys`, the paste keys after it;
    /// logged as "history ACTION id=N".
    void useHistoryText(std::uint64_t id, std::string_view action, bool sendPasteKeys);
    struct ProcessingRun;
    using PipelineOutcome = std::variant<VoiceInputResult, std::exception_ptr>;

    explicit AppDelegate(AppEnvironment environment);

    // Toggles.
    void processToggle(const std::string& source);
    void handleConversationModeToggle();
    void leaveConversationModeByFnEvent(const std::string& source);

    // Start.
    void startRecording(std::string_view source);
    void captureFocusAtRecordingStart();
    void startAudioLevelUpdates();
    void meterTick();
    void prepareMediaAfterRecordingStartIfNeeded(const UUID& sessionID);
    void mediaPrepared(const UUID& sessionID, const std::optional<SystemAudioSnapshot>& snapshot);

    // Finish and processing.
    void stopAudioLevelUpdates();
    void finishRecording(std::string_view source);
    void queueMediaRestore(const std::optional<SystemAudioSnapshot>& snapshot);
    void process(const std::shared_ptr<ProcessingRun>& run);
    /// Whether the transcription server takes the key (env's transcriptionTakesAPIKey, else true).
    bool transcriptionTakesAPIKey() const;
    /// Looks the key up on a worker, one lookup at a time; the run continues on the main thread.
    /// A server that takes no key skips the lookup.
    void lookUpAPIKey(const std::shared_ptr<ProcessingRun>& run);
    void apiKeyLookedUp(const std::shared_ptr<ProcessingRun>& run, const std::optional<std::string>& apiKey);
    void transcribe(const std::shared_ptr<ProcessingRun>& run, const std::optional<std::string>& apiKey);
    /// Runs the run's pipeline on a worker; the outcome comes back on the main thread.
    void runPipeline(const std::shared_ptr<ProcessingRun>& run);
    /// A failure that calls for it (TranscriptionRetry) sends the recording once more, after the
    /// wait the server asked for; true when it did.
    bool retryTranscriptionIfWorthIt(const std::shared_ptr<ProcessingRun>& run,
                                     const std::exception_ptr& failure);
    void transcriptionFinished(const std::shared_ptr<ProcessingRun>& run, const PipelineOutcome& outcome);
    /// A re-sent recording's text: on the clipboard and in the popup.
    void deliverResend(const std::shared_ptr<ProcessingRun>& run);
    std::optional<HistoryEntry> historyEntry(std::uint64_t id) const;
    /// The text to the window it was dictated for, or nowhere (TextDeliverer).
    void deliver(const std::shared_ptr<ProcessingRun>& run);
    /// The outcome of a delivery on the overlay, in the popup and in the history.
    void deliveryFinished(const std::shared_ptr<ProcessingRun>& run, const DeliveryOutcome& outcome);
    void pastedPauseFinished();
    bool isOwnWindow(const RunningApplication& application) const;
    /// The failed look, the reason logged, the recording kept.
    void showFailure(const std::shared_ptr<ProcessingRun>& run, const std::exception& error);
    /// Files the recording in the history with its outcome; its audio stays when its words did
    /// not reach the user.
    FiledRecording fileInHistory(const std::shared_ptr<ProcessingRun>& run, HistoryOutcome outcome,
                                 std::string_view reason = {});
    FiledRecording fileInHistory(FinishedRecording recording);
    /// A desktop notification with the reason, offering "再送信" when the audio was kept.
    void notifyFailure(const std::string& reason, const FiledRecording& filed);
    /// Whether a processing may change the overlay now: only while no newer recording runs or
    /// starts (the look of a finished recording must not replace or hide the running one's).
    bool processingMayChangeOverlay() const;
    /// The overlay changes of a processing, made only while `processingMayChangeOverlay()`.
    void showProcessingLook(OverlayWindowController::State state);
    void hideOverlayAfterProcessing();
    /// Tells the status menu whether a recording runs, else whether one is being processed.
    void showActivity();

    // Launch.
    StatusMenuActions makeStatusMenuActions();
    void requestAccessibilityPermissionIfNeeded();
    void requestMicrophonePermission();

    AppEnvironment env_;

    std::shared_ptr<StatusMenuController> statusMenu_;
    std::shared_ptr<HotkeyController> hotkeyController_;
    bool isRecording_ = false;
    bool isStartingRecording_ = false;
    bool conversationMode_ = false;
    double conversationModeEnteredAt_ = distantPast;
    double conversationModeExitedAt_ = distantPast;
    TaskHandle pendingF19Task_;
    double f19ReceivedAt_ = distantPast;
    TaskHandle audioLevelTimer_;
    std::optional<SystemAudioSnapshot> youTubeAudioSnapshot_;
    std::optional<UUID> recordingSessionID_;
    double maxRecordingLevel_ = 0.0;
    /// Where the running (or next) recording's text is to go.
    DeliveryTarget savedTarget_;
    std::shared_ptr<TextDeliverer> deliverer_;
    bool keyLookupRunning_ = false;
    /// Runs whose key lookup waits for the one running, in the order they asked.
    std::deque<std::shared_ptr<ProcessingRun>> runsWaitingForKey_;
    /// The finished recordings being processed (until each is filed in the history).
    std::set<const ProcessingRun*> runsInProcessing_;
};

} // namespace sorvane
