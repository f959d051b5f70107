/*
 * Checks what follows from the way a recording was stopped: whether the overlay hides at once,
 * whether the transcription is cancelled or skipped, and whether Return is pressed after pasting.
 * The stop source is a plain string matched exactly, and unknown strings get the ordinary
 * treatment. Level and loudness limits are strict comparisons, so the tables place values on each
 * limit and beside it. The media-control setting is tested at the end.
 */
#include "core/rules/RecordingStopPresentation.h"

#include <gtest/gtest.h>
#include <string>

using namespace sorvane;

TEST(RecordingStopPresentationTest, DecisionsPerStopSource) {
    struct Case {
        std::string source;
        bool hideAtOnceWhenLoud; // with a level of 0.9
        bool cancel;
        PasteMode pasteMode;
        bool quietTapSkip; // for 0.2 s at -60 dBFS
    };
    // A level of 0.9 is too loud to hide by itself, so the first column shows the sources that
    // hide regardless of level. The cancel source keeps the default paste mode and no skip, since
    // only the two key sources in the first rows differ there. The last five rows must fall back
    // to the defaults.
    const Case cases[] = {
        {"f19-hotkey", true, false, PasteMode::pasteOnly, true},
        {"direct-fn-eventtap", true, false, PasteMode::pasteOnly, true},
        {"conversation-mode-cancel", true, true, PasteMode::pasteThenEnter, false},
        {"fn-long-press", false, false, PasteMode::pasteThenEnter, false},
        {"carbon-hotkey", false, false, PasteMode::pasteThenEnter, false},
        {"enter-stop", false, false, PasteMode::pasteThenEnter, false},
        {"menu", false, false, PasteMode::pasteThenEnter, false},
        {"conversation-mode-start", false, false, PasteMode::pasteThenEnter, false},
        {"conversation-mode-auto", false, false, PasteMode::pasteThenEnter, false},
        {"", false, false, PasteMode::pasteThenEnter, false},
        {"F19-hotkey", false, false, PasteMode::pasteThenEnter, false},          // case-sensitive
        {"direct-fn-eventtap ", false, false, PasteMode::pasteThenEnter, false}, // exact
        {"Conversation-mode-cancel", false, false, PasteMode::pasteThenEnter, false},
        {"some-new-tag", false, false, PasteMode::pasteThenEnter, false},
    };
    // Seconds, then the level in dBFS that the skip rule reads, then the peak, which it ignores.
    const AudioActivitySummary quietTap{0.2, -60.0, -50.0};
    for (const Case& c : cases) {
        SCOPED_TRACE("source '" + c.source + "'");
        EXPECT_EQ(RecordingStopPresentation::shouldHideOverlayImmediately(0.9, c.source),
                  c.hideAtOnceWhenLoud);
        // A nearly silent recording hides at once from any source.
        EXPECT_TRUE(RecordingStopPresentation::shouldHideOverlayImmediately(0.1, c.source));
        EXPECT_EQ(RecordingStopPresentation::shouldCancelTranscription(c.source), c.cancel);
        EXPECT_EQ(RecordingStopPresentation::pasteMode(c.source), c.pasteMode);
        EXPECT_EQ(RecordingStopPresentation::shouldSkipTranscription(quietTap, c.source), c.quietTapSkip);
    }
}

TEST(RecordingStopPresentationTest, QuickHideLevelIsStrictlyBelowAQuarter) {
    // 0.25 is exact in binary, so comparing doubles for equality is sound here and the row at the
    // limit below is truly on it.
    EXPECT_EQ(RecordingStopPresentation::quickHideMaximumRecordingLevel, 0.25);
    struct Case {
        double level;
        bool hidden;
    };
    const Case cases[] = {
        {0.0, true}, {0.2499999, true}, {0.25, false}, {0.2500001, false}, {1.0, false}, {-1.0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordingStopPresentation::shouldHideOverlayImmediately(c.level), c.hidden) << c.level;
        // Leaving out the source must act like a source without special treatment, such as the
        // menu.
        EXPECT_EQ(RecordingStopPresentation::shouldHideOverlayImmediately(c.level, "menu"), c.hidden)
            << c.level;
    }
}

TEST(RecordingStopPresentationTest, QuietTapSkipNeedsShortAndQuietWithStrictComparisons) {
    struct Case {
        AudioActivitySummary activity;
        bool skipped;
        const char* why;
    };
    // Both conditions are needed: under 1.0 s and under -42.0 dBFS. 0.99 s at -42.5 is skipped,
    // while moving either value onto its limit keeps the recording.
    const Case cases[] = {
        {{0.99, -42.5, -30.0}, true, "short and quiet"},
        {{1.0, -42.5, -30.0}, false, "exactly 1 s is not short"},
        {{0.99, -42.0, -30.0}, false, "exactly -42 dBFS is not quiet"},
        {{0.5, -41.9, -30.0}, false, "loud enough"},
        {{0.5, -60.0, 0.0}, true, "a full-scale peak does not matter"},
        {{0.0, -160.0, -160.0}, true, "an empty file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordingStopPresentation::shouldSkipTranscription(c.activity, "direct-fn-eventtap"),
                  c.skipped)
            << c.why;
        EXPECT_EQ(RecordingStopPresentation::shouldSkipTranscription(c.activity, "f19-hotkey"), c.skipped)
            << c.why;
        // Other stops leave silence to the empty-utterance guard.
        EXPECT_FALSE(RecordingStopPresentation::shouldSkipTranscription(c.activity, "enter-stop")) << c.why;
    }
}

TEST(RecordingBehaviorSettingsTest, MediaControlIsOffByDefaultAndFollowsTheSetting) {
    EXPECT_FALSE(RecordingBehaviorSettings::defaultMediaControlEnabled);
    EXPECT_TRUE(RecordingBehaviorSettings::shouldPrepareMediaBeforeRecording(true));
    EXPECT_FALSE(RecordingBehaviorSettings::shouldPrepareMediaBeforeRecording(false));
}
