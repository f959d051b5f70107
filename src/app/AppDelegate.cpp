/*
 * Turns toggles from hotkeys, the menu and the command line into recordings, and carries each
 * finished recording through to delivered text. Two sets of state stay apart: the delegate's own
 * flags describe the one recording that is live, while a shared ProcessingRun holds what a
 * finished one needs, so a new recording can start while older ones are processed. A run passes
 * through audio analysis, key lookup, transcription with at most one retry, and delivery. Blocking
 * work goes to a background executor, whose continuation comes back to the delegate through a weak
 * pointer. Runs end by being filed in the history, which also refreshes the status menu.
 */
#include "app/AppDelegate.h"

#include "app/ActiveWindowPaste.h"
#include "app/DebugLog.h"
#include "app/FailureNotice.h"
#include "app/HotkeySettings.h"
#include "app/Paths.h"
#include "app/ProcessingSteps.h"
#include "app/Profiles.h"
#include "app/ToggleSource.h"
#include "app/delivery/TextDeliverer.h"
#include "core/audio/AudioLevelNormalizer.h"
#include "core/delivery/PasteController.h"
#include "core/keys/GroqAPIKeySetup.h"
#include "core/pipeline/TranscriptionRetry.h"
#include "core/pipeline/VoiceInputPipeline.h"
#include "core/rules/RecordingStopPresentation.h"
#include "core/util/Text.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <utility>

namespace sorvane {

using State = OverlayWindowController::State;

namespace {

constexpr const char* statusTitleNormal = "🎙";
constexpr const char* statusTitleConversation = "💬";

void logLine(std::string_view message) {
    DebugLog::write(message);
}

std::string nameOrNil(const std::optional<RunningApplication>& application) {
    return DeliveryTarget::nameOf(application);
}

// The history entry for a missing key gets the same constant as its reason that the notification
// shows, so the two cannot drift apart.
constexpr const char* missingKeyReason = FailureNotice::missingKey;

using text::concat;

} // namespace

/// What one finished recording carries through its processing.
struct AppDelegate::ProcessingRun {
    std::filesystem::path audioURL;
    // False when the finish already hid the overlay as a quick hide, and for a re-send. process()
    // then brings the processing look up itself once the audio has passed the silence rule.
    bool overlayVisible = true;
    // Set at first from the way the recording was stopped. transcribe() uses that value to choose
    // the profile and then overwrites it with the profile's own mode, so only the later value
    // reaches the delivery.
    PasteMode pasteMode = PasteMode::pasteThenEnter;
    std::string stopSource;
    /// The focus moved away from the target during the recording: the popup shows the text.
    bool showPopup = false;
    /// The key lookup ended with another window in front (the keyring's unlock prompt, or
    /// nothing yet after it closed): that was the program's own doing, not the user's, so bringing
    /// the recording's window back before the paste shows no popup for it.
    bool focusTakenByKeyLookup = false;
    /// The window this recording's text is for, taken from the delegate at the finish so that a
    /// newer recording cannot redirect it.
    DeliveryTarget target;
    // Filled by the first step of process() and read again much later: the hallucination rule
    // compares it with the text, and the history entry takes its duration from it.
    AudioActivitySummary activity;
    VoiceInputResult result;
    /// The vocabulary the request was made with, for the prompt-bleed guard.
    Vocabulary vocabulary;
    /// The pipeline and profile of the transcription, kept for its one retry.
    std::shared_ptr<VoiceInputPipeline> pipeline;
    // Only a starting value: transcribe() replaces it with the profile chosen in the settings
    // before the pipeline runs.
    VoiceProfile profile = VoiceProfile::defaultJapanese();
    bool transcriptionRetried = false;
    /// A kept recording sent again from the history: its text goes to the popup and the
    /// clipboard, never into a window, and it files no new entry (its audio stays with its own).
    bool resend = false;
};

std::string AppDelegate::inputPermissionsGuideURL() {
    return Paths::setupGuideURL();
}

// The callbacks in this class are built on weak_from_this(), which gives an empty pointer unless a
// shared_ptr owns the object. An instance held in any other way would drop its timer ticks, posted
// tasks and background results without a sign.
std::shared_ptr<AppDelegate> AppDelegate::create(AppEnvironment environment) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(environment)));
}

AppDelegate::AppDelegate(AppEnvironment environment) : env_(std::move(environment)) {
    // The members listed here are called later without a null test, so a gap is refused at
    // construction. Members such as notifications, prepareTranscription, chatCleanupServices and
    // transcriptionTakesAPIKey are optional and are tested where they are used; a new mandatory
    // member has to be added to this list.
    const bool complete =
        env_.mainLoop && env_.backgroundExecutor && env_.recorder && env_.overlay && env_.transcriptPopup &&
        env_.applicationFocus && env_.accessibility && env_.textDelivery && env_.youTubePauseController &&
        env_.settings && env_.workspace && env_.history && env_.microphonePermission && env_.singleInstance &&
        env_.dialogs && env_.makeStatusMenu && env_.makeHotkeyController && env_.makeTranscriptionProvider &&
        env_.analyzeAudio && env_.loadAPIKey && env_.makeSessionID;
    if (!complete) {
        throw std::invalid_argument("AppDelegate needs every member of its environment");
    }
    // Created only after the check above, because it is handed four of the members just verified.
    deliverer_ =
        TextDeliverer::create(env_.mainLoop, env_.applicationFocus, env_.textDelivery, env_.settings);
}

AppDelegate::~AppDelegate() {
    pendingF19Task_.cancel();
    audioLevelTimer_.cancel();
    // The process is ending without its exit handling: a mute owed by a recording is still undone.
    if (youTubeAudioSnapshot_) {
        env_.youTubePauseController->restoreSystemAudioIfNeeded(youTubeAudioSnapshot_);
    }
}

// Toggles.

void AppDelegate::toggleRecording(const std::string& source) {
    // A tap is not acted on at once, since the same key press may still turn out to be a long
    // press. It is held for tapHoldSeconds; a long press arriving in that time cancels it, so one
    // press never both toggles a recording and switches the conversation mode.
    if (ToggleSource::isFnTap(source)) {
        if (pendingF19Task_) {
            return; // a second tap while one is held is dropped silently
        }
        captureFocusAtRecordingStart();
        f19ReceivedAt_ = env_.mainLoop->now();
        pendingF19Task_ = env_.mainLoop->postDelayed(tapHoldSeconds, [weak = weak_from_this(), source] {
            if (auto self = weak.lock()) {
                // The handle is emptied before the toggle is processed, because a handle still set
                // makes the check above drop the next tap.
                self->pendingF19Task_ = TaskHandle();
                self->processToggle(source);
            }
        });
        return;
    }
    if (source == ToggleSource::fnLongPress) {
        // For the log only. With the tap received at 5.20 s and the long press at 5.42 s on the
        // loop's clock, the gap is 220 ms.
        const double gapMilliseconds = (env_.mainLoop->now() - f19ReceivedAt_) * 1000.0;
        logLine(text::format("fn-long-press gap since f19=%.0fms", gapMilliseconds));
        pendingF19Task_.cancel();
        pendingF19Task_ = TaskHandle();
    }
    processToggle(source);
}

void AppDelegate::processToggle(const std::string& source) {
    logLine(concat({"toggle source=", source, " isRecording=", text::boolText(isRecording_), " isStarting=",
                    text::boolText(isStartingRecording_), " convMode=", text::boolText(conversationMode_)}));

    // One physical press can reach this point as more than one event. After the conversation mode
    // is entered or left, further fn events inside conversationModeWindowSeconds are therefore
    // ignored; otherwise the late one would undo the switch or start a recording nobody asked for.
    // Sources outside the fn family skip these checks altogether.
    if (ToggleSource::isFnFamily(source)) {
        const double now = env_.mainLoop->now();
        if (conversationMode_) {
            if (now - conversationModeEnteredAt_ < conversationModeWindowSeconds) {
                logLine("fn event ignored — conversation mode just entered (karabiner delay)");
                return;
            }
            leaveConversationModeByFnEvent(source);
            return;
        }
        if (now - conversationModeExitedAt_ < conversationModeWindowSeconds) {
            logLine("fn event ignored — conversation mode just exited (karabiner delay)");
            return;
        }
    }

    // Has to come before the isRecording_ test: a long press during a normal recording switches
    // the conversation mode on and lets that recording go on, where the test below would finish
    // it.
    if (source == ToggleSource::fnLongPress) {
        handleConversationModeToggle();
        return;
    }
    if (isRecording_) {
        finishRecording(source);
        return;
    }
    // The recorder has been asked to start but has not confirmed it, so there is nothing to finish
    // yet, and a second start would replace the session and target of the first.
    if (isStartingRecording_) {
        logLine("toggle ignored before recorder became active source=" + source);
        return;
    }
    startRecording(source);
}

// Both kinds of fn event end the mode, but they differ in what becomes of the recording. A long
// press leaves it running as a normal one; a tap finishes it, and its text is processed as usual.
// The exit time is noted first so that processToggle() can ignore the echo of the same press.
void AppDelegate::leaveConversationModeByFnEvent(const std::string& source) {
    conversationMode_ = false;
    conversationModeExitedAt_ = env_.mainLoop->now();
    if (statusMenu_) {
        statusMenu_->setStatusTitle(statusTitleNormal);
    }
    env_.overlay->setConversationGlow(false);
    if (source == ToggleSource::fnLongPress) {
        logLine("conversation mode OFF → normal (recording continues)");
        return;
    }
    env_.transcriptPopup->dismiss();
    logLine("conversation mode OFF → finish with paste source=" + source);
    if (isRecording_) {
        finishRecording(source);
    } else {
        // No recording means no finish to take the overlay down, so the idle look is removed here.
        env_.overlay->hide();
    }
}

void AppDelegate::handleConversationModeToggle() {
    if (conversationMode_) {
        conversationMode_ = false;
        conversationModeExitedAt_ = env_.mainLoop->now();
        if (statusMenu_) {
            statusMenu_->setStatusTitle(statusTitleNormal);
        }
        env_.overlay->setConversationGlow(false);
        env_.transcriptPopup->dismiss();
        logLine("conversation mode OFF");
        if (isRecording_) {
            // This source is passed on to the stop rules, which decide from it whether the audio
            // is transcribed at all, how it is pasted and whether the overlay goes at once.
            finishRecording(ToggleSource::conversationModeCancel);
        } else {
            env_.overlay->hide();
        }
        return;
    }
    conversationMode_ = true;
    conversationModeEnteredAt_ = env_.mainLoop->now();
    if (statusMenu_) {
        statusMenu_->setStatusTitle(statusTitleConversation);
    }
    env_.overlay->setConversationGlow(true);
    env_.overlay->show(State::conversationIdle);
    logLine("conversation mode ON");
    // When a recording is already running, the mode is simply laid over it: the glow and title
    // change, and the recording keeps its session, target and audio.
    if (!isRecording_ && !isStartingRecording_) {
        startRecording(ToggleSource::conversationModeStart);
    }
}

// Start.

void AppDelegate::captureFocusAtRecordingStart() {
    savedTarget_ = DeliveryTarget::capture(*env_.applicationFocus);
}

void AppDelegate::startRecording(std::string_view source) {
    // Taken before the overlay appears, so that the target is the window the user was working in
    // when the recording was asked for.
    captureFocusAtRecordingStart();
    logLine(concat({"startRecording focusApp=", savedTarget_.name(),
                    " hasElement=", text::boolText(savedTarget_.element.has_value())}));

    // The session ID is set before the recorder starts and names this one recording. The media
    // preparation finishes at some later time and is matched against the ID, so a result that
    // belongs to an earlier recording can be told apart.
    const double startedAt = env_.mainLoop->now();
    const UUID sessionID = env_.makeSessionID();
    isStartingRecording_ = true;
    recordingSessionID_ = sessionID;
    youTubeAudioSnapshot_.reset();
    logLine(concat({"startRecording requested source=", source, " session=", sessionID.uuidString()}));
    env_.overlay->show(State::recording);

    try {
        // A throwing recorder is the only failure handled here. The catch block takes back
        // everything set above, session, flags and hotkey state, so that the next toggle starts
        // afresh; no history entry is made, as no recording existed.
        env_.recorder->startRecording();
    } catch (const std::exception& error) {
        recordingSessionID_.reset();
        env_.youTubePauseController->restoreSystemAudioIfNeeded(youTubeAudioSnapshot_);
        youTubeAudioSnapshot_.reset();
        isStartingRecording_ = false;
        isRecording_ = false;
        if (hotkeyController_) {
            hotkeyController_->setRecordingActive(false);
        }
        logLine(text::format("startRecording failed elapsed=%.3fs error=%s", env_.mainLoop->now() - startedAt,
                             error.what()));
        env_.overlay->show(State::failed);
        return;
    }

    // isRecording_ must be true before the timer and the media preparation are started:
    // meterTick() does nothing without it, and mediaPrepared() would treat the mute as left over
    // and undo it.
    isStartingRecording_ = false;
    isRecording_ = true;
    if (hotkeyController_) {
        hotkeyController_->setRecordingActive(true);
    }
    showActivity();
    // Cleared before the first tick, since the loudest level of the previous recording would
    // otherwise decide how the overlay behaves when this one stops.
    maxRecordingLevel_ = 0.0;
    const std::optional<std::filesystem::path> url = env_.recorder->currentURL();
    logLine(text::format("startRecording ok elapsed=%.3fs url=%s", env_.mainLoop->now() - startedAt,
                         url ? url->c_str() : "nil"));
    startAudioLevelUpdates();
    prepareMediaAfterRecordingStartIfNeeded(sessionID);
    if (env_.prepareTranscription) {
        env_.prepareTranscription(); // the upload's connection, opened while the user speaks
    }
}

void AppDelegate::startAudioLevelUpdates() {
    // A timer still running from before is cancelled first, so there is one stream of ticks at a
    // time.
    stopAudioLevelUpdates();
    env_.overlay->setLevel(0.0);
    // Each tick queues its own main-thread task rather than working inside the timer callback.
    audioLevelTimer_ = env_.mainLoop->startRepeatingTimer(
        meteringIntervalSeconds, [weak = weak_from_this(), loop = std::weak_ptr<MainLoop>(env_.mainLoop)] {
            if (auto mainLoop = loop.lock()) {
                mainLoop->post([weak] {
                    if (auto self = weak.lock()) {
                        self->meterTick();
                    }
                });
            }
        });
}

void AppDelegate::meterTick() {
    // A tick posted before the recording stopped can still run afterwards; it must not move the
    // level bar that the stop has set to zero.
    if (!isRecording_) {
        return;
    }
    double level = 0.0;
    // A recorder without a reading counts as level 0, which lets the bar fall but never lowers the
    // maximum.
    if (const std::optional<MeterReading> meters = env_.recorder->currentMeters()) {
        level = AudioLevelNormalizer::normalizedLevel(meters->averagePower, meters->peakPower);
    }
    // Keeps the loudest level of the recording: ticks of 0.2, 0.7 and 0.4 leave 0.7, which
    // finishRecording() hands to the quick-hide rule. The maximum takes the level as it comes,
    // while the overlay gets it limited to the range 0 to 1.
    maxRecordingLevel_ = std::max(level, maxRecordingLevel_);
    env_.overlay->setLevel(std::clamp(level, 0.0, 1.0));
}

bool AppDelegate::isMediaControlEnabled() const {
    return env_.settings->boolValue(std::string(mediaControlSettingKey))
        .value_or(RecordingBehaviorSettings::defaultMediaControlEnabled);
}

void AppDelegate::prepareMediaAfterRecordingStartIfNeeded(const UUID& sessionID) {
    if (!RecordingBehaviorSettings::shouldPrepareMediaBeforeRecording(isMediaControlEnabled())) {
        logLine("youtube pause skipped media-control-disabled");
        return;
    }
    logLine("youtube pause prepare async begin session=" + sessionID.uuidString());
    // The preparation runs off the main thread so that the recording does not wait for it. The
    // worker part touches nothing of the delegate; the snapshot goes into the returned
    // continuation. The controller is captured as a shared pointer of its own, because a mute must
    // be undone even when the delegate no longer exists.
    env_.backgroundExecutor->run([weak = weak_from_this(), media = env_.youTubePauseController,
                                  sessionID]() -> BackgroundExecutor::Continuation {
        std::optional<SystemAudioSnapshot> snapshot;
        try {
            snapshot = media->prepareYouTubeBeforeRecording();
        } catch (...) {
            snapshot.reset(); // a failed preparation muted nothing that is known
        }
        return [weak, media, sessionID, snapshot] {
            if (auto self = weak.lock()) {
                self->mediaPrepared(sessionID, snapshot);
            } else {
                media->restoreSystemAudioIfNeeded(snapshot);
            }
        };
    });
}

void AppDelegate::mediaPrepared(const UUID& sessionID, const std::optional<SystemAudioSnapshot>& snapshot) {
    // Both conditions are needed. Suppose recording A stops before its preparation is done: the ID
    // is then empty, or already that of recording B, so A's snapshot is not stored but restored at
    // once. Stored under B, it would keep the sound muted until B ends.
    if (recordingSessionID_ == sessionID && isRecording_) {
        youTubeAudioSnapshot_ = snapshot;
        logLine(concat({"youtube pause prepare async complete session=", sessionID.uuidString(),
                        " snapshot=", snapshot ? "system-audio" : "nil"}));
        return;
    }
    // Finished, failed, or a newer session runs: the mute must not outlive its recording.
    env_.youTubePauseController->restoreSystemAudioIfNeeded(snapshot);
    logLine("youtube pause prepare async discarded session=" + sessionID.uuidString());
}

// Finish.

void AppDelegate::stopAudioLevelUpdates() {
    // Also safe to call with no timer running, as startAudioLevelUpdates() does each time before
    // it sets a new one.
    audioLevelTimer_.cancel();
    audioLevelTimer_ = TaskHandle();
    env_.overlay->setLevel(0.0);
}

void AppDelegate::queueMediaRestore(const std::optional<SystemAudioSnapshot>& snapshot) {
    // Runs after the finish has returned. It needs nothing of the delegate, so it also runs
    // when the delegate is gone by then: the output never stays muted after its recording.
    env_.mainLoop->post(
        [media = env_.youTubePauseController, snapshot] { media->restoreSystemAudioIfNeeded(snapshot); });
}

// Closes the live recording and hands it over. The delegate's state is emptied into local
// variables first, so a toggle arriving during the processing finds nothing of this recording.
// There are three ways out: no file, cancelled, or a run posted for processing. Each of them
// restores the sound, and the first two file their history entry here because no run will do it.
void AppDelegate::finishRecording(std::string_view source) {
    logLine(concat({"finishRecording requested source=", source}));
    stopAudioLevelUpdates();

    // Read after the ticks were stopped, so the logged maximum is the same value the quick-hide
    // rule sees.
    const double level = maxRecordingLevel_;
    const bool quickHide = RecordingStopPresentation::shouldHideOverlayImmediately(level, source);
    const bool cancel = RecordingStopPresentation::shouldCancelTranscription(source);
    const PasteMode mode = RecordingStopPresentation::pasteMode(source);
    logLine(text::format("recordingLevel max=%.3f quickHide=%s cancelTranscription=%s pasteMode=%s", level,
                         text::boolText(quickHide), text::boolText(cancel),
                         std::string(rawValue(mode)).c_str()));

    // Moved out rather than copied: the duty to restore the sound goes to queueMediaRestore(), and
    // neither the exit handling nor the destructor finds a snapshot to restore a second time. With
    // the session ID cleared as well, a preparation that is still under way restores its own mute
    // when it completes.
    const std::optional<SystemAudioSnapshot> snapshot = std::exchange(youTubeAudioSnapshot_, std::nullopt);
    recordingSessionID_.reset();
    // The saved focus belongs to the recording that ends here; the next one saves its own.
    DeliveryTarget target = std::exchange(savedTarget_, DeliveryTarget{});

    const std::optional<std::filesystem::path> url = env_.recorder->stopRecording();
    isRecording_ = false;
    if (hotkeyController_) {
        hotkeyController_->setRecordingActive(false);
    }
    if (!url) {
        // A recording so quiet, or stopped in such a way, that the overlay should vanish at once
        // does not bring up a failed look even when no file was produced. The history entry
        // records the failure in both cases.
        if (quickHide) {
            env_.overlay->hide();
        } else {
            env_.overlay->show(State::failed);
        }
        queueMediaRestore(snapshot);
        logLine("finishRecording failed no audioURL");
        FinishedRecording recording;
        recording.outcome = HistoryOutcome::failed;
        recording.reason = "no recording file";
        recording.stopSource = std::string(source);
        recording.windowClass = target.windowClass();
        fileInHistory(recording);
        return;
    }

    if (quickHide) {
        env_.overlay->hide();
        logLine("finishRecording quick-hide overlay");
    } else {
        env_.overlay->show(State::processing);
    }
    queueMediaRestore(snapshot);
    logLine("finishRecording ok url=" + url->string());

    // Checked after the recorder has stopped and the file is known, so a cancelled recording still
    // gets an entry that names its audio. Whether the audio is kept is decided in fileInHistory().
    if (cancel) {
        logLine(concat({"finishRecording canceled transcription source=", source}));
        FinishedRecording recording;
        recording.outcome = HistoryOutcome::cancelled;
        recording.stopSource = std::string(source);
        recording.windowClass = target.windowClass();
        recording.audio = *url;
        fileInHistory(recording);
        return;
    }

    // Focus is lost when another window than the saved one is in front now (another window of
    // the same application counts), unless it is one of this program's own windows; those never
    // get the text either: the window is checked again just before the paste.
    const std::optional<RunningApplication> current = env_.applicationFocus->frontmostApplication();
    // With no application saved at the start there is nothing to compare with, and the focus does
    // not count as lost.
    const bool focusLost =
        target.application && !target.isWindow(current) && !(current && isOwnWindow(*current));
    logLine(concat({"finishRecording focusLost=", text::boolText(focusLost), " savedApp=", target.name(),
                    " currentApp=", nameOrNil(current)}));

    auto run = std::make_shared<ProcessingRun>();
    run->audioURL = *url;
    run->overlayVisible = !quickHide;
    run->pasteMode = mode;
    run->stopSource = std::string(source);
    run->showPopup = focusLost;
    run->target = std::move(target);
    // The raw pointer serves only as an identity while the run is in progress; the tasks hold the
    // shared pointer that keeps the run alive. fileInHistory() takes it out again, so an ending
    // that skips that call would leave the status menu on processing for good.
    runsInProcessing_.insert(run.get());
    showActivity();
    // Posted rather than called, so the toggle that stopped the recording returns before the audio
    // is analysed.
    env_.mainLoop->post([weak = weak_from_this(), run] {
        if (auto self = weak.lock()) {
            self->process(run);
        }
    });
}

// Processing.

bool AppDelegate::transcriptionTakesAPIKey() const {
    // Without a callback in the environment, a key is taken to be needed. The callback is asked
    // anew each time, not remembered.
    return !env_.transcriptionTakesAPIKey || env_.transcriptionTakesAPIKey();
}

bool AppDelegate::processingMayChangeOverlay() const {
    // A finished recording's processing only ever runs behind a newer recording, so any recording
    // that runs or starts now is newer: the overlay is its own until it finishes.
    return !isRecording_ && !isStartingRecording_;
}

// Processing steps reach the overlay through this method and hideOverlayAfterProcessing(). A look
// that comes while a newer recording runs is dropped, not kept for later, so a late failure or
// paste cannot cover the recording look.
void AppDelegate::showProcessingLook(State state) {
    if (processingMayChangeOverlay()) {
        env_.overlay->show(state);
    }
}

void AppDelegate::hideOverlayAfterProcessing() {
    if (processingMayChangeOverlay()) {
        env_.overlay->hide();
    }
}

void AppDelegate::showActivity() {
    if (statusMenu_) {
        // A live recording takes precedence over work in the background. With one run in
        // processing and a second recording live, the menu shows recording; when the second stops,
        // it goes back to processing until the last run is filed.
        statusMenu_->setActivity(isRecording_                ? StatusActivity::recording
                                 : runsInProcessing_.empty() ? StatusActivity::idle
                                                             : StatusActivity::processing);
    }
}

// Common ending for a run that failed at any step. The entry is filed before the notification is
// sent, because the notification needs the entry's ID to offer a re-send.
void AppDelegate::showFailure(const std::shared_ptr<ProcessingRun>& run, const std::exception& error) {
    ProcessingSteps::logFailure(error);
    showProcessingLook(State::failed);
    const FiledRecording filed = fileInHistory(run, HistoryOutcome::failed, error.what());
    notifyFailure(FailureNotice::text(error), filed);
}

void AppDelegate::notifyFailure(const std::string& reason, const FiledRecording& filed) {
    if (!env_.notifications) {
        return;
    }
    // "再送信" only where the audio was kept with an entry.
    const bool resendable = filed.id != 0 && !filed.audio.empty();
    env_.notifications->notifyFailure(reason,
                                      resendable ? std::optional<std::uint64_t>(filed.id) : std::nullopt);
}

// Ends the run's processing and copies what it gathered into an entry. It may be called at any
// step: fields the run has not reached yet, such as the text after a failed analysis, go in with
// their initial values.
FiledRecording AppDelegate::fileInHistory(const std::shared_ptr<ProcessingRun>& run, HistoryOutcome outcome,
                                          std::string_view reason) {
    runsInProcessing_.erase(run.get());
    // The entry this audio came from already exists. The empty result returned here has no audio
    // path, so notifyFailure() offers no further re-send with the message.
    if (run->resend) {
        logLine(concat({"history resend ended outcome=", rawValue(outcome)}));
        return {};
    }
    FinishedRecording recording;
    recording.outcome = outcome;
    recording.reason = std::string(reason);
    recording.stopSource = run->stopSource;
    recording.windowClass = run->target.windowClass();
    recording.durationSeconds = run->activity.durationSeconds;
    recording.text = run->result.finalText;
    recording.audio = run->audioURL;
    return fileInHistory(recording);
}

// Both kinds of caller end up here, with or without a run. The status is refreshed first, since
// the caller has just changed isRecording_ or the set of runs and does not refresh the menu
// itself.
FiledRecording AppDelegate::fileInHistory(FinishedRecording recording) {
    showActivity();
    // Every finished recording gets an entry; the audio stays with those whose words did not
    // reach the user, so that they can be sent again.
    recording.keepAudio =
        historyKeepsAudio(recording.outcome, LocalRecordingHistory::keepsPastedAudio(*env_.settings));
    const FiledRecording filed = env_.history->record(recording);
    if (!filed.audio.empty()) {
        logLine("recording kept url=" + filed.audio.string());
    }
    return filed;
}

// First step of a run, for new recordings and re-sends alike. The cheap local check comes before
// the key lookup and the upload, so a silent recording costs neither a keyring prompt nor a
// request.
void AppDelegate::process(const std::shared_ptr<ProcessingRun>& run) {
    try {
        run->activity = env_.analyzeAudio(run->audioURL);
    } catch (const std::exception& error) {
        showFailure(run, error);
        return;
    }
    ProcessingSteps::logActivity(run->activity);

    if (ProcessingSteps::dropBeforeTranscription(run->activity, run->stopSource)) {
        fileInHistory(run, HistoryOutcome::droppedAsSilence);
        if (run->overlayVisible) {
            hideOverlayAfterProcessing();
        }
        return;
    }
    // The quick hide went by the metered level alone. When the analysis lets the recording through
    // after all, the overlay returns to show that text is on its way.
    if (!run->overlayVisible) {
        showProcessingLook(State::processing);
    }

    lookUpAPIKey(run);
}

// Gets the key for one run, then goes on to transcribe(). The worker turns an exception into an
// absent key, so transcribe() deals with a failed lookup and a key that was never set in the same
// way.
void AppDelegate::lookUpAPIKey(const std::shared_ptr<ProcessingRun>& run) {
    if (!transcriptionTakesAPIKey()) {
        transcribe(run, std::nullopt); // a server that takes no key: the keyring is not asked
        return;
    }
    // One lookup at a time: while one waits (for instance on the keyring's unlock prompt), the
    // runs that follow queue behind it, so the user is never asked twice at once, and a lookup
    // that follows an answered prompt finds the keyring open.
    if (keyLookupRunning_) {
        runsWaitingForKey_.push_back(run);
        return;
    }
    keyLookupRunning_ = true;
    // The lookup may block for as long as the prompt is open: it runs on a worker, and the main
    // thread goes on drawing and taking toggles meanwhile.
    env_.backgroundExecutor->run(
        [weak = weak_from_this(), run, loadAPIKey = env_.loadAPIKey]() -> BackgroundExecutor::Continuation {
            std::optional<std::string> apiKey;
            try {
                apiKey = loadAPIKey();
            } catch (...) {
                apiKey.reset(); // a lookup that failed found no key
            }
            return [weak, run, apiKey = std::move(apiKey)] {
                if (auto self = weak.lock()) {
                    self->apiKeyLookedUp(run, apiKey);
                }
            };
        });
}

// Continues on the main thread after a lookup. The running flag is cleared before anything else,
// because the lookup of the next waiting run, started at the end, would otherwise put itself back
// in the queue and nothing would be left to wake it.
void AppDelegate::apiKeyLookedUp(const std::shared_ptr<ProcessingRun>& run,
                                 const std::optional<std::string>& apiKey) {
    keyLookupRunning_ = false;
    // A lookup that waited on the keyring's unlock prompt returns while that prompt is still in
    // front or has only just gone: the paste must not be aimed at it.
    if (apiKey && run->target.application && !run->showPopup) {
        const std::optional<RunningApplication> current = env_.applicationFocus->frontmostApplication();
        if (!run->target.isWindow(current) && !(current && isOwnWindow(*current))) {
            run->focusTakenByKeyLookup = true;
            logLine(concat({"apiKey lookup focusLost=true savedApp=", run->target.name(),
                            " currentApp=", nameOrNil(current)}));
        }
    }
    transcribe(run, apiKey);
    // One waiting run is taken per finished lookup. With B and C waiting behind A, the end of A's
    // lookup starts B's, and the end of B's starts C's, so they are asked in the order they were
    // queued.
    if (!runsWaitingForKey_.empty()) {
        const std::shared_ptr<ProcessingRun> next = std::move(runsWaitingForKey_.front());
        runsWaitingForKey_.pop_front();
        lookUpAPIKey(next);
    }
}

void AppDelegate::transcribe(const std::shared_ptr<ProcessingRun>& run,
                             const std::optional<std::string>& apiKey) {
    // An absent key and an empty one are treated alike, but only for a server that needs one. For
    // a server without keys the run goes on.
    if ((!apiKey || apiKey->empty()) && transcriptionTakesAPIKey()) {
        ProcessingSteps::logMissingKey();
        showProcessingLook(State::failed);
        // The arguments are evaluated before the call, so the entry exists when the notification
        // is built.
        notifyFailure(FailureNotice::missingKey,
                      fileInHistory(run, HistoryOutcome::failed, missingKeyReason));
        return;
    }

    // The settings are read here, for each run, so a profile or rule changed during the recording
    // already applies to it. The profile and pipeline are then kept in the run, and a retry uses
    // the same ones.
    run->profile = ProcessingSteps::chosenProfile(*env_.settings, run->pasteMode);
    run->pasteMode = run->profile.pasteMode;
    try {
        UserTextRules rules = ProcessingSteps::loadUserTextRules(*env_.settings);
        // Copied before the rules are moved into the pipeline below; afterwards they could no
        // longer be read from here.
        run->vocabulary = rules.vocabulary;
        const ProcessingSteps::ChatCleanupServices chat =
            env_.chatCleanupServices ? env_.chatCleanupServices() : ProcessingSteps::ChatCleanupServices{};
        run->pipeline =
            ProcessingSteps::makePipeline(env_.makeTranscriptionProvider(apiKey.value_or(std::string())),
                                          std::move(rules), ProcessingSteps::makeCleanup(run->profile, chat));
    } catch (const std::exception& error) {
        showFailure(run, error);
        return;
    }
    runPipeline(run);
}

// Runs the transcription on a worker and reports back to transcriptionFinished(). What the worker
// needs is copied into the task, so it does not read the run's fields while the main thread may be
// using them.
void AppDelegate::runPipeline(const std::shared_ptr<ProcessingRun>& run) {
    env_.backgroundExecutor->run([weak = weak_from_this(), run, pipeline = run->pipeline,
                                  audioURL = run->audioURL,
                                  profile = run->profile]() -> BackgroundExecutor::Continuation {
        PipelineOutcome outcome;
        try {
            outcome = pipeline->run(audioURL, profile);
        } catch (...) {
            // The exception is carried to the main thread as a value. The retry rule there can
            // inspect it, and the failure text is made from it only when no retry follows.
            outcome = std::current_exception();
        }
        return [weak, run, outcome = std::move(outcome)] {
            if (auto self = weak.lock()) {
                self->transcriptionFinished(run, outcome);
            }
        };
    });
}

// Returns true when a second attempt has been scheduled; the caller must then leave the run alone,
// as it is still in progress. The flag is set before the wait, so a second failure always returns
// false and ends the run.
bool AppDelegate::retryTranscriptionIfWorthIt(const std::shared_ptr<ProcessingRun>& run,
                                              const std::exception_ptr& failure) {
    if (run->transcriptionRetried) {
        return false;
    }
    const std::optional<TranscriptionRetry> retry = TranscriptionRetry::decide(failure);
    if (!retry) {
        return false;
    }
    run->transcriptionRetried = true;
    std::string description = "unknown error";
    // Thrown again only to read its message for the log; an exception not derived from
    // std::exception keeps the general text.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        description = error.what();
    } catch (...) {
    }
    // The same recording once more, within its processing: the overlay keeps its look, and
    // the wait runs on the main loop's clock without holding anything up.
    logLine(text::format("process retry after=%.1fs reason=%s error=%s", retry->delaySeconds,
                         retry->reason.c_str(), description.c_str()));
    env_.mainLoop->postDelayed(retry->delaySeconds, [weak = weak_from_this(), run] {
        if (auto self = weak.lock()) {
            self->runPipeline(run);
        }
    });
    return true;
}

void AppDelegate::transcriptionFinished(const std::shared_ptr<ProcessingRun>& run,
                                        const PipelineOutcome& outcome) {
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        if (retryTranscriptionIfWorthIt(run, *failure)) {
            return;
        }
        try {
            std::rethrow_exception(*failure);
        } catch (const std::exception& error) {
            showFailure(run, error);
        } catch (...) {
            showFailure(run, std::runtime_error("unknown error"));
        }
        return;
    }
    // Stored before any rule can drop the text, so the history entry of a recording judged a
    // hallucination still contains the words.
    run->result = std::get<VoiceInputResult>(outcome);
    ProcessingSteps::logTranscriptionOK(run->result);

    if (run->resend) {
        // Asked for by the user, so no hallucination rule stands in the way: a quiet genuine
        // sentence dropped by it is exactly what a re-send is for.
        deliverResend(run);
        return;
    }
    if (ProcessingSteps::dropAsHallucination(run->result, run->activity, run->vocabulary)) {
        // A quiet genuine sentence can look like one: its audio is kept.
        fileInHistory(run, HistoryOutcome::droppedAsHallucination);
        hideOverlayAfterProcessing();
        return;
    }

    // Goes through the same check as the other looks: a newer recording keeps its own overlay
    // while this text is being pasted.
    showProcessingLook(State::processing);
    deliver(run);
}

bool AppDelegate::isOwnWindow(const RunningApplication& application) const {
    return application.bundleIdentifier == env_.applicationFocus->ownBundleIdentifier();
}

// Collects what the run learned about the focus and passes it on. The accessibility trust is asked
// at each delivery, so a permission given or withdrawn after the launch counts from the next paste
// on.
void AppDelegate::deliver(const std::shared_ptr<ProcessingRun>& run) {
    TextDeliverer::Request request;
    request.text = run->result.finalText;
    request.mode = run->pasteMode;
    request.target = run->target;
    request.focusMovedDuringRecording = run->showPopup;
    request.focusTakenByKeyLookup = run->focusTakenByKeyLookup;
    deliverer_->deliver(std::move(request), env_.accessibility->isProcessTrusted(),
                        [weak = weak_from_this(), run](const DeliveryOutcome& outcome) {
                            if (auto self = weak.lock()) {
                                self->deliveryFinished(run, outcome);
                            }
                        });
}

void AppDelegate::deliveryFinished(const std::shared_ptr<ProcessingRun>& run,
                                   const DeliveryOutcome& outcome) {
    switch (outcome.result) {
    case DeliveryOutcome::Result::failed:
        try {
            // A failed outcome must carry an exception here, since rethrowing a null exception_ptr
            // is undefined behaviour.
            std::rethrow_exception(outcome.error);
        } catch (const std::exception& error) {
            showFailure(run, error);
        } catch (...) {
            showFailure(run, std::runtime_error("unknown error"));
        }
        return;
    case DeliveryOutcome::Result::leftOnClipboard:
        // No key reached the window: the text waits on the clipboard, the popup shows it with its
        // paste button, and the recording is kept.
        showProcessingLook(State::failed);
        env_.transcriptPopup->show(run->result.finalText, popupDurationSeconds);
        fileInHistory(run, HistoryOutcome::leftOnClipboard, DeliveryOutcome::describe(outcome.reason));
        return;
    case DeliveryOutcome::Result::pasted:
        break;
    }
    showProcessingLook(State::pasted);
    // A popup left from an earlier text is taken down when this paste needs none, so it does not
    // go on showing old words beside the new ones.
    if (outcome.showPopup) {
        env_.transcriptPopup->show(run->result.finalText, popupDurationSeconds);
    } else {
        env_.transcriptPopup->dismiss();
    }
    fileInHistory(run, HistoryOutcome::pasted);

    // Leaves the pasted look up for a moment before the overlay is hidden or the conversation goes
    // on.
    env_.mainLoop->postDelayed(pastedPauseSeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->pastedPauseFinished();
        }
    });
}

// This is what makes the conversation mode a loop: after a paste the idle look is shown, and after
// a second pause a new recording starts by itself. Dropped and failed runs do not come through
// here, so they do not start the next one.
void AppDelegate::pastedPauseFinished() {
    if (!conversationMode_) {
        hideOverlayAfterProcessing();
        return;
    }
    showProcessingLook(State::conversationIdle);
    env_.mainLoop->postDelayed(conversationRestartPauseSeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        // Only when the mode is still on and nothing was started meanwhile.
        if (self && self->conversationMode_ && !self->isRecording_ && !self->isStartingRecording_) {
            self->startRecording(ToggleSource::conversationModeAuto);
        }
    });
}

// History.

std::vector<HistoryMenuEntry> AppDelegate::recentHistoryMenu() const {
    // Each title is the local time and the start of the text, for example "14:05  Hello". An entry
    // without text shows its reason instead, and one without a reason the name of its outcome, so
    // no line is left blank.
    std::vector<HistoryMenuEntry> menu;
    for (const HistoryEntry& entry : env_.history->recent(historyMenuEntryCount)) {
        HistoryMenuEntry item;
        item.id = entry.id;
        item.hasText = !entry.text.empty();
        item.hasAudio = !entry.audioFile.empty();
        // The entry's time is in milliseconds and time_t in seconds here, so the division drops
        // the fraction: 1500 becomes 1.
        const std::time_t time = static_cast<std::time_t>(entry.timeMilliseconds / 1000);
        std::tm local{};
        localtime_r(&time, &local);
        // "%H:%M" writes five characters and the closing null, six bytes in all.
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M", &local);
        std::string shown = item.hasText ? entry.text : entry.reason;
        if (shown.empty()) {
            shown = std::string(rawValue(entry.outcome));
        }
        std::string prefix = text::graphemePrefix(shown, historyMenuTitleCharacters);
        // Line breaks and tabs would spoil a one-line menu title. Replacing single bytes does no
        // harm to UTF-8, where these values never occur inside a multi-byte character. The length
        // stays the same, so the size comparison below still tells whether the text was cut.
        for (char& c : prefix) {
            if (c == '\n' || c == '\r' || c == '\t') {
                c = ' ';
            }
        }
        item.title = std::string(stamp) + "  " + prefix + (prefix.size() < shown.size() ? "…" : "");
        menu.push_back(std::move(item));
    }
    return menu;
}

// Asks for the entries without a limit, because an ID from a notification may be older than the
// few the menu shows. It returns a copy, which stays valid whatever happens to the history
// afterwards.
std::optional<HistoryEntry> AppDelegate::historyEntry(std::uint64_t id) const {
    for (const HistoryEntry& entry : env_.history->recent(std::numeric_limits<std::size_t>::max())) {
        if (entry.id == id) {
            return entry;
        }
    }
    return std::nullopt;
}

void AppDelegate::pasteHistoryEntry(std::uint64_t id) {
    // As the popup's "貼り付け": the text on the clipboard, the paste keys into the active window.
    useHistoryText(id, "paste", true);
}

void AppDelegate::copyHistoryEntry(std::uint64_t id) {
    useHistoryText(id, "copy", false);
}

void AppDelegate::useHistoryText(std::uint64_t id, std::string_view action, bool sendPasteKeys) {
    const std::string what = concat({"history ", action, " id=", std::to_string(id)});
    // Looked up again at the click: the menu holds only IDs, and the entry may have gone since it
    // was drawn. A miss or a failed paste is only logged.
    const std::optional<HistoryEntry> entry = historyEntry(id);
    if (!entry || entry->text.empty()) {
        logLine(what + " skipped no text");
        return;
    }
    try {
        pasteIntoActiveWindow(*env_.textDelivery, entry->text, sendPasteKeys);
        logLine(what);
    } catch (const std::exception& error) {
        logLine(what + " failed error=" + error.what());
    }
}

// Builds a run from a kept entry and puts it through the same steps as a new recording. It has no
// target window, so the focus check after the key lookup does not apply, and it is not added to
// runsInProcessing_, so the status menu does not show it as processing.
void AppDelegate::resendHistoryEntry(std::uint64_t id) {
    const std::optional<HistoryEntry> entry = historyEntry(id);
    if (!entry || entry->audioFile.empty()) {
        logLine("history resend id=" + std::to_string(id) + " skipped no audio");
        return;
    }
    auto run = std::make_shared<ProcessingRun>();
    run->audioURL = env_.history->audioPath(*entry);
    run->overlayVisible = false;
    run->pasteMode = PasteMode::pasteOnly;
    // The silence rule takes the stop source into account, so the original one is passed on. An
    // entry whose source is not recognised is treated as stopped from the menu.
    run->stopSource =
        ToggleSource::isKnown(entry->stopSource) ? entry->stopSource : std::string(ToggleSource::menu);
    run->resend = true;
    logLine("history resend id=" + std::to_string(id) + " url=" + run->audioURL.string());
    process(run);
}

// Success ends here without a call to fileInHistory(): the run was never in the set, and the
// original entry stays as it is. The popup comes only after the clipboard write has succeeded.
void AppDelegate::deliverResend(const std::shared_ptr<ProcessingRun>& run) {
    try {
        env_.textDelivery->makeClipboardClient()->writeString(run->result.finalText);
    } catch (const std::exception& error) {
        showFailure(run, error);
        return;
    }
    logLine("history resend text kept in clipboard finalChars=" +
            std::to_string(text::graphemeCount(run->result.finalText)));
    hideOverlayAfterProcessing();
    env_.transcriptPopup->show(run->result.finalText, popupDurationSeconds);
}

// Launch and exit.

StatusMenuActions AppDelegate::makeStatusMenuActions() {
    // The delegate owns the menu that receives these actions, so they hold it weakly; a strong
    // pointer kept by the menu would close a cycle and neither would be freed. Actions that need
    // only the settings or the workspace share those directly and work without the delegate.
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    const std::shared_ptr<Workspace> workspace = env_.workspace;
    const std::shared_ptr<Settings> settings = env_.settings;
    StatusMenuActions actions;
    actions.toggleAction = [weak] {
        if (auto self = weak.lock()) {
            self->toggleRecording(std::string(ToggleSource::menu));
        }
    };
    actions.toggleKeyText = [settings] {
        return HotkeySettings::chord(*settings, HotkeySettings::Action::toggle).text();
    };
    actions.openAccessibilitySettings = [workspace] { workspace->openURL(inputPermissionsGuideURL()); };
    actions.openGroqAPIKeyPage = [workspace] { workspace->openURL(std::string(GroqAPIKeySetup::apiKeyURL)); };
    actions.openSetupGuide = [workspace] { workspace->openURL(Paths::setupGuideURL()); };
    actions.setGroqAPIKey = [weak] {
        if (auto self = weak.lock()) {
            self->showGroqAPIKeySetupDialog(false);
        }
    };
    actions.showGroqAPIKeyStatus = [weak] {
        if (auto self = weak.lock()) {
            self->showGroqAPIKeyStatusDialog();
        }
    };
    actions.showDiagnostics = [weak] {
        if (auto self = weak.lock()) {
            self->showDiagnosticsDialog();
        }
    };
    actions.getMediaControlEnabled = [settings] {
        return settings->boolValue(std::string(mediaControlSettingKey))
            .value_or(RecordingBehaviorSettings::defaultMediaControlEnabled);
    };
    actions.setMediaControlEnabled = [settings](bool enabled) {
        settings->setBool(std::string(mediaControlSettingKey), enabled);
        logLine(std::string("media control enabled=") + text::boolText(enabled));
    };
    actions.listProfiles = [settings] {
        // Loaded on every call, so the list and the mark on the chosen profile follow the current
        // settings.
        const Profiles::Choices choices = Profiles::load(*settings);
        ProfileMenu menu;
        for (std::size_t i = 0; i < choices.profiles.size(); ++i) {
            menu.entries.push_back(
                {Profiles::choiceID(choices, i), choices.profiles[i].displayName, i == choices.chosen});
        }
        if (choices.fileUnusable) {
            menu.notice = "profiles.json を読み込めません（診断ログを参照）";
        }
        return menu;
    };
    actions.chooseProfile = [settings](const std::string& choiceID) {
        Profiles::choose(*settings, choiceID);
        // Loaded again after the choice, so the log names the profile that is really in effect,
        // which is not the requested one when the profiles have a problem.
        const Profiles::Choices choices = Profiles::load(*settings);
        if (choices.problem) {
            logLine("profile problem=" + *choices.problem + "; the default profile is used");
        }
        const VoiceProfile& chosen = choices.chosenProfile();
        logLine(concat({"profile chosen id=", choiceID.empty() ? std::string("default") : choiceID,
                        " name=", chosen.displayName}));
    };
    actions.recentHistory = [weak] {
        auto self = weak.lock();
        return self ? self->recentHistoryMenu() : std::vector<HistoryMenuEntry>();
    };
    actions.pasteHistoryEntry = [weak](std::uint64_t id) {
        if (auto self = weak.lock()) {
            self->pasteHistoryEntry(id);
        }
    };
    actions.copyHistoryEntry = [weak](std::uint64_t id) {
        if (auto self = weak.lock()) {
            self->copyHistoryEntry(id);
        }
    };
    actions.resendHistoryEntry = [weak](std::uint64_t id) {
        if (auto self = weak.lock()) {
            self->resendHistoryEntry(id);
        }
    };
    return actions;
}

void AppDelegate::applicationDidFinishLaunching() {
    // Hotkeys and command-line toggles may arrive on any thread: they always reach the toggle
    // logic through a new main-thread task, after the work in progress.
    HotkeyPressedCallback deliverToggle =
        [weak = weak_from_this(), loop = std::weak_ptr<MainLoop>(env_.mainLoop)](const std::string& source) {
            if (auto mainLoop = loop.lock()) {
                mainLoop->post([weak, source] {
                    if (auto self = weak.lock()) {
                        self->toggleRecording(source);
                    }
                });
            }
        };

    // Comes first, so that a second instance leaves before it touches the sound, the menu or the
    // hotkeys. It then has neither a status menu nor a hotkey controller, one reason for the null
    // tests on both.
    if (!env_.singleInstance->acquire(deliverToggle)) {
        logLine("duplicate instance detected — terminating");
        env_.mainLoop->quit();
        return;
    }
    logLine("app launched");
    // Done before the hotkeys are registered, so a mute left by an earlier process is dealt with
    // before a new recording can prepare the media again.
    env_.youTubePauseController->restorePendingMuteOnLaunchIfNeeded();

    statusMenu_ = env_.makeStatusMenu(makeStatusMenuActions());
    if (env_.notifications) {
        env_.notifications->setResendHandler([weak = weak_from_this()](std::uint64_t id) {
            if (auto self = weak.lock()) {
                self->resendHistoryEntry(id);
            }
        });
    }
    hotkeyController_ = env_.makeHotkeyController(deliverToggle);
    if (hotkeyController_) {
        hotkeyController_->registerCommandShiftSpace();
        hotkeyController_->registerF19Bridge();
        hotkeyController_->registerConversationModeHotKey();
        if (!hotkeyController_->registerFnKey()) {
            env_.overlay->show(State::failed);
        }
    }

    requestAccessibilityPermissionIfNeeded();
    requestMicrophonePermission();
    showGroqAPIKeyOnboardingIfNeeded();
}

void AppDelegate::requestAccessibilityPermissionIfNeeded() {
    if (env_.accessibility->isProcessTrusted()) {
        logLine("accessibility already trusted");
        return;
    }
    // Tested only after the trust check, and before a prompt is requested, so an open dialog is
    // not followed by a second request.
    if (env_.accessibility->isAnswerPending()) {
        // The desktop's consent dialog is open: nothing has failed yet, so no failed look.
        logLine("accessibility pending: waiting for the desktop's answer");
        return;
    }
    logLine("accessibility not trusted; requesting prompt");
    env_.overlay->show(State::failed);
    env_.accessibility->requestTrust();
}

void AppDelegate::requestMicrophonePermission() {
    env_.microphonePermission->requestAccess(
        [weak = weak_from_this(), loop = std::weak_ptr<MainLoop>(env_.mainLoop)](bool granted) {
            // Access that was granted needs no action. A refusal goes to the overlay through a
            // posted task, since the answer may come outside the main loop's own work.
            if (granted) {
                return;
            }
            if (auto mainLoop = loop.lock()) {
                mainLoop->post([weak] {
                    if (auto self = weak.lock()) {
                        self->env_.overlay->show(State::failed);
                    }
                });
            }
        });
}

void AppDelegate::applicationWillTerminate() {
    // The snapshot is cleared after the restore so that the destructor does not repeat it.
    // Clearing the session ID makes a preparation that completes during the exit fall into the
    // discard branch of mediaPrepared(), which restores its mute at once.
    env_.youTubePauseController->restoreSystemAudioIfNeeded(youTubeAudioSnapshot_);
    youTubeAudioSnapshot_.reset();
    recordingSessionID_.reset();
}

void AppDelegate::showGroqAPIKeySetupDialog(bool markDismissedOnSave) {
    env_.dialogs->showGroqAPIKeySetupDialog(markDismissedOnSave);
}

void AppDelegate::showGroqAPIKeyStatusDialog() {
    env_.dialogs->showGroqAPIKeyStatusDialog();
}

void AppDelegate::showGroqAPIKeyOnboardingIfNeeded() {
    if (!transcriptionTakesAPIKey()) {
        // A server that takes no key (transcription-key=none): there is nothing to set up.
        logLine("api key onboarding skipped: the transcription server takes no key");
        return;
    }
    env_.dialogs->showGroqAPIKeyOnboardingIfNeeded();
}

void AppDelegate::showDiagnosticsDialog() {
    env_.dialogs->showDiagnosticsDialog();
}

} // namespace sorvane
