/*
 * Wires one set of fakes into the AppEnvironment the application is built from. The constructor
 * creates the loop, event log and executor and passes them to the fakes that need them;
 * appEnvironment() then hands out the same shared pointers, so a change a test makes on a fake
 * reaches the application. Audio analysis, key lookup and session identifiers are closures that
 * read this object's fields at call time, so a test can alter the next result between calls.
 */
#include "FakeEnvironment.h"

#include "core/audio/AudioActivityAnalyzer.h"
#include "core/util/Text.h"

#include <stdexcept>

namespace sorvane::fakes {

FakeEnvironment::~FakeEnvironment() {
    loop->discardPendingTasks();
}

// Members initialise in declaration order, so loop, events and executor must stay declared ahead
// of the fakes that copy them.
FakeEnvironment::FakeEnvironment()
    : loop(std::make_shared<VirtualMainLoop>()), events(std::make_shared<EventLog>(loop)),
      executor(std::make_shared<FakeBackgroundExecutor>(loop)), recorder(std::make_shared<FakeRecorder>()),
      overlay(std::make_shared<FakeOverlay>(events)), popup(std::make_shared<FakeTranscriptPopup>(events)),
      focus(std::make_shared<FakeApplicationFocus>()),
      accessibility(std::make_shared<FakeAccessibilityTrust>()),
      delivery(std::make_shared<FakeTextDelivery>(loop, events)),
      media(std::make_shared<FakeYouTubePauseController>(executor, events)),
      settings(std::make_shared<FakeSettings>()), workspace(std::make_shared<FakeWorkspace>()),
      files(std::make_shared<FakeRecordingHistory>(events)),
      notifications(std::make_shared<FakeFailureNotifications>(events)),
      microphone(std::make_shared<FakeMicrophonePermission>()),
      singleInstance(std::make_shared<FakeSingleInstance>()), dialogs(std::make_shared<FakeAppDialogs>()),
      transcription(std::make_shared<FakeTranscription>(executor)) {}

AppEnvironment FakeEnvironment::appEnvironment() {
    AppEnvironment env;
    env.mainLoop = loop;
    env.backgroundExecutor = executor;
    env.recorder = recorder;
    env.overlay = overlay;
    env.transcriptPopup = popup;
    env.applicationFocus = focus;
    env.accessibility = accessibility;
    env.textDelivery = delivery;
    env.youTubePauseController = media;
    env.settings = settings;
    env.workspace = workspace;
    env.history = files;
    env.notifications = notifications;
    env.microphonePermission = microphone;
    env.singleInstance = singleInstance;
    env.dialogs = dialogs;
    // The factories are called by the application, which the environment outlives.
    env.makeStatusMenu = [this](StatusMenuActions actions) {
        // Building the fake already logs its initial title, so the event appears before the
        // application gets the menu.
        statusMenu = std::make_shared<FakeStatusMenu>(std::move(actions), events);
        return std::static_pointer_cast<StatusMenuController>(statusMenu);
    };
    env.makeHotkeyController = [this](HotkeyPressedCallback onPressed) {
        hotkeys = std::make_shared<FakeHotkeyController>(std::move(onPressed), events, fnKeyAvailable);
        return std::static_pointer_cast<HotkeyController>(hotkeys);
    };
    // Holds its own shared pointer, so replacing the transcription member later does not affect
    // this factory.
    env.makeTranscriptionProvider = [transcription = transcription](const std::string& key) {
        return transcription->makeProvider(key);
    };
    env.analyzeAudio = [this](const std::filesystem::path& file) {
        // Recorded before the failure check, so a failed analysis is listed too.
        analyzedFiles.push_back(file);
        if (nextAnalysisFailure) {
            // Copied first because reset() destroys the stored string.
            const std::string message = *nextAnalysisFailure;
            nextAnalysisFailure.reset();
            throw AudioDecodingError(message);
        }
        return audio;
    };
    env.loadAPIKey = [this] {
        // Counted before spend(), so a lookup that throws there still counts.
        ++keyLookups;
        executor->spend(keyLookupSeconds); // throws outside a background job
        return apiKey;
    };
    env.makeSessionID = [this] {
        ++sessionCount;
        // The counter fills the last group, padded to twelve digits: 12 gives 000000000012.
        const std::optional<UUID> id =
            UUID::parse(text::format("00000000-0000-4000-8000-%012d", sessionCount));
        if (!id) {
            throw std::logic_error("bad fake session identifier");
        }
        return *id;
    };
    return env;
}

} // namespace sorvane::fakes
