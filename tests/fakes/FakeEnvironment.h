#pragma once

#include "EventLog.h"
#include "FakeApplicationFocus.h"
#include "FakeBackgroundExecutor.h"
#include "FakeDesktopServices.h"
#include "FakeHotkeyController.h"
#include "FakeOverlay.h"
#include "FakeRecorder.h"
#include "FakeSettings.h"
#include "FakeStatusMenu.h"
#include "FakeTextDelivery.h"
#include "FakeTranscriptPopup.h"
#include "FakeTranscription.h"
#include "FakeYouTubePauseController.h"
#include "VirtualMainLoop.h"
#include "app/AppEnvironment.h"
#include "core/audio/AudioActivitySummary.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::fakes {

/// One fake of every collaborator of the AppDelegate, all on one virtual main loop and writing
/// into one event log. The status menu and the hotkey controller exist once the application has
/// launched. Defaults: nothing in front, focus queries succeed, silence on the meters, a spoken
/// two-second recording, a key present, input trusted, microphone granted, media control off.
class FakeEnvironment {
public:
    FakeEnvironment();
    /// Drops the tasks still on the loop (a paste waiting before its Return, say), which hold fakes
    /// that hold the loop.
    ~FakeEnvironment();
    FakeEnvironment(const FakeEnvironment&) = delete;
    FakeEnvironment& operator=(const FakeEnvironment&) = delete;

    /// The environment to build the AppDelegate from.
    AppEnvironment appEnvironment();

    std::shared_ptr<VirtualMainLoop> loop;
    std::shared_ptr<EventLog> events;
    std::shared_ptr<FakeBackgroundExecutor> executor;
    std::shared_ptr<FakeRecorder> recorder;
    std::shared_ptr<FakeOverlay> overlay;
    std::shared_ptr<FakeTranscriptPopup> popup;
    std::shared_ptr<FakeApplicationFocus> focus;
    std::shared_ptr<FakeAccessibilityTrust> accessibility;
    std::shared_ptr<FakeTextDelivery> delivery;
    std::shared_ptr<FakeYouTubePauseController> media;
    std::shared_ptr<FakeSettings> settings;
    std::shared_ptr<FakeWorkspace> workspace;
    std::shared_ptr<FakeRecordingHistory> files;
    std::shared_ptr<FakeFailureNotifications> notifications;
    std::shared_ptr<FakeMicrophonePermission> microphone;
    std::shared_ptr<FakeSingleInstance> singleInstance;
    std::shared_ptr<FakeAppDialogs> dialogs;
    std::shared_ptr<FakeTranscription> transcription;

    /// Made by the application at launch.
    std::shared_ptr<FakeStatusMenu> statusMenu;
    std::shared_ptr<FakeHotkeyController> hotkeys;
    /// Whether the Fn key can be watched (read when the hotkeys are made).
    bool fnKeyAvailable = true;

    /// What the analyzer measures for the next recordings.
    AudioActivitySummary audio{2.0, -20.0, -3.0};
    /// The next analysis throws AudioDecodingError(message).
    std::optional<std::string> nextAnalysisFailure;
    std::vector<std::filesystem::path> analyzedFiles;

    /// What the key lookup finds; absent means no key anywhere (or an unlock prompt the user
    /// dismissed).
    std::optional<std::string> apiKey = std::string("gsk_fake_test_key_0123456789");
    /// How long a key lookup takes on its worker (an unlock prompt waiting for the user). The
    /// lookup is a background job: made on the main thread, it throws.
    double keyLookupSeconds = 0.0;
    int keyLookups = 0;

    /// The session identifiers handed out so far (00000000-0000-4000-8000-000000000001, ...).
    int sessionCount = 0;
};

} // namespace sorvane::fakes
