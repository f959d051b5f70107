// The overlay's looks on virtual time and drawn into images (offscreen: no display needed).

#include "OverlayTestSupport.h"
#include "fakes/VirtualMainLoop.h"
#include "platform/linux/overlay/OverlayPlacement.h"
#include "platform/linux/overlay/QtOverlayWindowController.h"

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace sorvane {
namespace {

using State = OverlayWindowController::State;
using test::colourDistance;
using test::findBars;

// A controller on virtual time: its timers fire only when a test moves the loop. The loop is
// declared first, so it is still there when the controller is destroyed.
struct Overlay {
    std::shared_ptr<fakes::VirtualMainLoop> loop = std::make_shared<fakes::VirtualMainLoop>();
    std::unique_ptr<QtOverlayWindowController> controller;

    Overlay() {
        // Has to come before the controller, as Qt widgets cannot be created without a
        // QApplication.
        test::ensureApplication("offscreen");
        controller = std::make_unique<QtOverlayWindowController>(loop, nullptr);
    }
    ~Overlay() { controller->hide(); }

    /// The pill as drawn now, over opaque black (what a screen without compositing shows).
    QImage render() const {
        // Calls the controller's paint directly, so no window contents are grabbed. The black base
        // is opaque, so the alpha dropped in the final conversion carries nothing.
        QImage image(136, 36, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        controller->paint(painter);
        painter.end();
        return image.convertToFormat(QImage::Format_RGB32);
    }
};

/// `src` with its alpha drawn over `dst`.
QColor over(const QColor& src, const QColor& dst) {
    // Plain source-over for an opaque dst, worked out per channel; the result is opaque as well.
    const double a = src.alphaF();
    const auto mix = [a](double s, double d) { return static_cast<float>(s * a + d * (1.0 - a)); };
    return QColor::fromRgbF(mix(src.redF(), dst.redF()), mix(src.greenF(), dst.greenF()),
                            mix(src.blueF(), dst.blueF()));
}

// What the empty pill looks like in render(): 0.035 × 0.9 over black is 0.0315, about 8 of 255 in
// each channel.
const QColor background = over(QColor::fromRgbF(0.035f, 0.035f, 0.035f, 0.9f), Qt::black);

// The gauge's colour as it ends up on the empty pill, so that tests can compare pixels for a given
// opacity.
QColor gaugeOverBackground(double opacity) {
    return over(QColor::fromRgbF(0.74f, 0.82f, 0.9f, static_cast<float>(opacity)), background);
}

// The waveform's level shaping and smoothing.

TEST(WaveformView, ShapedLevelCutsTheFloorBoostsAndCaps) {
    struct Case {
        double target;
        double shaped;
    };
    // The rows follow ((target - 0.1) × 1.45) ^ 0.76, with 0 up to the floor of 0.1 and a cap of
    // 0.86. A target of 0.5 gives 0.58 ^ 0.76, about 0.66; at 0.8 the base is 1.015, so the cap
    // applies.
    const Case cases[] = {
        {0.0, 0.0},
        {0.1, 0.0},
        {0.05, 0.0},
        {0.5, std::pow(0.4 * 1.45, 0.76)},
        {0.6, std::pow(0.5 * 1.45, 0.76)},
        {0.8, 0.86},
        {1.0, 0.86},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(WaveformView::shapedLevel(c.target), c.shaped, 1e-12) << c.target;
    }
}

TEST(WaveformView, RisesFastFallsSlowlyNeverPassesTheCapAndOnlyStopResets) {
    fakes::VirtualMainLoop loop;
    // The loop lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // view is declared later and is gone before the loop.
    auto shared = std::shared_ptr<fakes::VirtualMainLoop>(&loop, [](auto*) {});
    int redraws = 0;
    WaveformView view(shared, [&redraws] { ++redraws; });

    view.setTargetLevel(0.5);
    view.tick();
    const double shaped = WaveformView::shapedLevel(0.5);
    // A rise covers 62 % of the way to the shaped level in one tick: from 0 towards about 0.66
    // that is about 0.41.
    EXPECT_NEAR(view.displayedLevel(), shaped * 0.62, 1e-12);
    EXPECT_NEAR(view.phase(), 0.28, 1e-12);
    EXPECT_EQ(redraws, 1);

    view.setTargetLevel(0.05); // below the floor: decays by 26 % of what is left at each tick
    const double before = view.displayedLevel();
    view.tick();
    EXPECT_NEAR(view.displayedLevel(), before * 0.74, 1e-12);

    view.setTargetLevel(7.0); // limited to 1
    EXPECT_EQ(view.targetLevel(), 1.0);
    // The level closes in on 0.86 from below, by a share of the remaining distance at each tick;
    // the small allowance is for rounding.
    for (int i = 0; i < 100; ++i) {
        view.tick();
        ASSERT_LE(view.displayedLevel(), 0.86 + 1e-12);
    }
    view.setTargetLevel(-1.0);
    EXPECT_EQ(view.targetLevel(), 0.0);
    // Multiplying by 0.74 two hundred times leaves something near 6e-27, tiny but still a positive
    // double, so the check below tells decay from a reset.
    for (int i = 0; i < 200; ++i) {
        view.tick();
    }
    EXPECT_GT(view.displayedLevel(), 0.0); // only stopAnimating() sets it to 0

    view.stopAnimating();
    EXPECT_EQ(view.phase(), 0.0);
    EXPECT_EQ(view.displayedLevel(), 0.0);
    EXPECT_EQ(view.targetLevel(), 0.0);
}

TEST(WaveformView, TicksTwentyFourTimesASecondOnlyWhileAnimating) {
    auto loop = std::make_shared<fakes::VirtualMainLoop>();
    WaveformView view(loop, [] {});
    view.startAnimating();
    view.startAnimating(); // a second start keeps the one timer
    loop->advanceBy(1.0);
    // A second timer would double this to 48 steps. The expected 6.72 is beyond 2π, so the phase
    // is not wrapped.
    EXPECT_NEAR(view.phase(), 24 * 0.28, 1e-9);
    view.stopAnimating();
    // Stopping must take the scheduled tick out of the loop, not merely ignore it when it fires.
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
    loop->advanceBy(1.0);
    EXPECT_EQ(view.phase(), 0.0);
}

TEST(WaveformView, BarsSpanTheViewWithTheMinimumHeightAtSilence) {
    const QRectF bounds(0, 0, 84, 20);
    // Several phases, because at level 0 the wave must not show: the bars stay the same whatever
    // the phase.
    for (const double phase : {0.0, 1.0, 5.6}) {
        const std::vector<QRectF> bars = WaveformView::barRects(bounds, 0.0, phase);
        ASSERT_EQ(bars.size(), 13u);
        EXPECT_DOUBLE_EQ(bars.front().left(), 0.0);
        // Thirteen bars of 3.2 take 41.6 of the 84, which leaves 42.4 for the twelve gaps between
        // them.
        EXPECT_NEAR(bars.back().right(), 84.0, 1e-9);
        for (const QRectF& bar : bars) {
            EXPECT_DOUBLE_EQ(bar.width(), 3.2);
            EXPECT_DOUBLE_EQ(bar.height(), 2.8); // a flat row of short pills
            EXPECT_DOUBLE_EQ(bar.center().y(), 10.0);
        }
    }
    // A view without width or height yields no bars at all.
    EXPECT_TRUE(WaveformView::barRects(QRectF(0, 0, 0, 20), 0.5, 0.0).empty());
    EXPECT_TRUE(WaveformView::barRects(QRectF(0, 0, 84, 0), 0.5, 0.0).empty());

    const std::vector<QRectF> loud = WaveformView::barRects(bounds, 0.86, 0.0);
    EXPECT_GT(loud[6].height(), 12.0);
    EXPECT_GT(loud[6].height(), loud[0].height() * 2.5); // the envelope peaks in the middle
}

// The gauge.

TEST(ProcessingGaugeView, FillsForFiftyThreeTicksThenPulses) {
    auto loop = std::make_shared<fakes::VirtualMainLoop>();
    ProcessingGaugeView view(loop, [] {});
    view.startAnimating();
    // Half a tick past the 52nd of 30 per second, so rounding in the clock cannot decide whether a
    // tick has fired.
    loop->advanceBy(52.5 / 30.0);
    EXPECT_NEAR(view.phase(), 52 * 0.018, 1e-9);
    EXPECT_EQ(view.pulse(), 0.0);
    loop->advanceBy(1.0 / 30.0);
    // The 53rd step would reach 0.954 and is held at 0.94. The pulse starts with the tick after
    // that, which is why ten more ticks give ten pulse steps.
    EXPECT_DOUBLE_EQ(view.phase(), 0.94); // about 1.8 s
    loop->advanceBy(10.0 / 30.0);
    EXPECT_NEAR(view.pulse(), 10 * 0.12, 1e-9);

    view.startAnimating(); // already running: the fill is not restarted
    EXPECT_DOUBLE_EQ(view.phase(), 0.94);
    view.stopAnimating();
    EXPECT_EQ(view.phase(), 0.0);
    EXPECT_EQ(view.pulse(), 0.0);
    EXPECT_EQ(loop->pendingTaskCount(), 0u);
}

TEST(ProcessingGaugeView, OpacityPulsesBetweenFiftyFiveAndAHundredPercentOnceItHolds) {
    // Below the hold point the pulse is ignored and the opacity stays at 0.52.
    EXPECT_DOUBLE_EQ(ProcessingGaugeView::fillOpacity(0.5, 3.0), 0.52);
    // From 0.94 on, the factor swings with the sine of the pulse between 0.55 and 1. At pulse 0 it
    // is half way, 0.775, and 0.52 × 0.775 is 0.403.
    EXPECT_NEAR(ProcessingGaugeView::fillOpacity(1.0, 0.0), 0.403, 1e-12); // the pasted look
    EXPECT_NEAR(ProcessingGaugeView::fillOpacity(0.94, M_PI / 2), 0.52, 1e-12);
    EXPECT_NEAR(ProcessingGaugeView::fillOpacity(0.94, -M_PI / 2), 0.52 * 0.55, 1e-12);
}

// The controller: looks, timers and glow.

TEST(QtOverlayWindowController, EachLookShowsAndAnimatesItsView) {
    struct Case {
        State state;
        bool waveformVisible, waveformAnimating, gaugeVisible, gaugeAnimating;
        double gaugePhase;
    };
    const Case cases[] = {
        {State::recording, true, true, false, false, 0.0},
        {State::conversationIdle, true, true, false, false, 0.0},
        {State::processing, false, false, true, true, 0.0},
        {State::pasted, false, false, true, false, 1.0},
        {State::failed, false, false, true, false, 0.0},
    };
    for (const Case& c : cases) {
        // A new overlay for each row, so no look inherits timers or phases from the one before.
        Overlay overlay;
        overlay.controller->show(c.state);
        const auto& waveform = overlay.controller->waveformView();
        const auto& gauge = overlay.controller->progressView();
        EXPECT_EQ(waveform.isVisible(), c.waveformVisible) << overlayStateName(c.state);
        EXPECT_EQ(waveform.isAnimating(), c.waveformAnimating) << overlayStateName(c.state);
        EXPECT_EQ(gauge.isVisible(), c.gaugeVisible) << overlayStateName(c.state);
        EXPECT_EQ(gauge.isAnimating(), c.gaugeAnimating) << overlayStateName(c.state);
        EXPECT_EQ(gauge.phase(), c.gaugePhase) << overlayStateName(c.state);
        EXPECT_TRUE(overlay.controller->window().isVisible());
        EXPECT_EQ(overlay.controller->window().size(), QSize(136, 36));
    }
}

TEST(QtOverlayWindowController, HiddenItHasNoTimerAndShowingProcessingAgainKeepsTheFill) {
    Overlay overlay;
    overlay.controller->setConversationGlow(true);
    overlay.controller->show(State::processing);
    overlay.loop->advanceBy(0.5);
    const double phase = overlay.controller->progressView().phase();
    // Half a second is about 15 ticks of 0.018, so roughly 0.27.
    EXPECT_GT(phase, 0.2);
    overlay.controller->show(State::processing); // no restart
    EXPECT_EQ(overlay.controller->progressView().phase(), phase);
    overlay.controller->show(State::recording);
    overlay.controller->show(State::processing); // another look in between: from empty again
    EXPECT_EQ(overlay.controller->progressView().phase(), 0.0);

    overlay.controller->hide();
    EXPECT_FALSE(overlay.controller->window().isVisible());
    EXPECT_EQ(overlay.loop->pendingTaskCount(), 0u);     // neither view nor glow ticks
    EXPECT_TRUE(overlay.controller->conversationGlow()); // hiding keeps the glow
    overlay.controller->setConversationGlow(false);
    overlay.controller->setConversationGlow(true);
    EXPECT_EQ(overlay.loop->pendingTaskCount(), 0u); // switched on while hidden: still no timer

    overlay.controller->show(State::failed);
    // The glow was switched on while hidden, so it is show() that has to start its timer.
    EXPECT_EQ(overlay.loop->pendingTaskCount(), 1u); // only the glow animates the failed look
    overlay.controller->setConversationGlow(false);
    EXPECT_EQ(overlay.loop->pendingTaskCount(), 0u);
}

TEST(QtOverlayWindowController, LevelReachesTheWaveformLimited) {
    Overlay overlay;
    overlay.controller->show(State::recording);
    overlay.controller->setLevel(0.7);
    EXPECT_EQ(overlay.controller->waveformView().targetLevel(), 0.7);
    overlay.controller->setLevel(3.0);
    EXPECT_EQ(overlay.controller->waveformView().targetLevel(), 1.0);
    overlay.controller->setLevel(-0.5);
    EXPECT_EQ(overlay.controller->waveformView().targetLevel(), 0.0);
}

TEST(QtOverlayWindowController, GlowFadesToAQuarterInOnePointTwoSecondsAndBack) {
    Overlay overlay;
    EXPECT_DOUBLE_EQ(overlay.controller->borderWidth(), 1.1);
    // Exact comparison works because both colours are built from the same floats through fromRgbF.
    EXPECT_EQ(overlay.controller->borderColor(), QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.2f));

    overlay.controller->show(State::conversationIdle);
    // Time spent before the glow is switched on must not count: the fade is measured from
    // setConversationGlow.
    overlay.loop->advanceBy(5.0);
    overlay.controller->setConversationGlow(true);
    EXPECT_TRUE(overlay.controller->isGlowAnimating());
    EXPECT_DOUBLE_EQ(overlay.controller->borderWidth(), 2.5);
    EXPECT_NEAR(overlay.controller->borderColor().alphaF(), 1.0, 0.005);
    struct Case {
        double at;
        double alpha;
    };
    // Ease in, ease out: half way in time is half way in opacity; near the ends it moves slowly.
    const Case cases[] = {{0.6, 0.625}, {1.2, 0.25}, {1.8, 0.625}, {2.4, 1.0}, {3.6, 0.25}};
    const double start = overlay.loop->now();
    overlay.loop->runUntil(start + 0.12);
    // A linear fade would already be at 1 - 0.75 × 0.1 = 0.925 here and fail.
    EXPECT_GT(overlay.controller->borderColor().alphaF(), 0.97); // slow at the start
    for (const Case& c : cases) {
        overlay.loop->runUntil(start + c.at);
        const QColor colour = overlay.controller->borderColor();
        EXPECT_NEAR(colour.alphaF(), c.alpha, 0.005) << c.at;
        EXPECT_NEAR(colour.redF(), 0.2, 0.003);
        EXPECT_NEAR(colour.greenF(), 0.75, 0.003);
        EXPECT_NEAR(colour.blueF(), 1.0, 0.003);
    }
    // At 4.0 s the fade is 1.6 s into its second cycle and well below full, so the jump back to 1
    // shows that it was restarted.
    overlay.loop->runUntil(start + 4.0);
    overlay.controller->setConversationGlow(true); // on again: the fade starts anew, one timer
    EXPECT_NEAR(overlay.controller->borderColor().alphaF(), 1.0, 0.005);
    EXPECT_EQ(overlay.loop->pendingTaskCount(), 2u); // the waveform's tick and the glow's

    overlay.controller->setConversationGlow(false);
    EXPECT_DOUBLE_EQ(overlay.controller->borderWidth(), 1.1);
    EXPECT_EQ(overlay.controller->borderColor(), QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.2f));
    EXPECT_FALSE(overlay.controller->isGlowAnimating());
}

// Pixel facts of the drawn looks.

TEST(QtOverlayWindowController, RecordingDrawsThirteenBarsThatFollowTheLevel) {
    Overlay overlay;
    overlay.controller->show(State::recording);
    // The 84 × 20 waveform centred in the 136 × 36 pill: (136 - 84) / 2 = 26 and (36 - 20) / 2 =
    // 8.
    const QRect waveformArea(26, 8, 84, 20);

    QImage silent = overlay.render();
    std::vector<test::FoundBar> bars = findBars(silent, waveformArea);
    ASSERT_EQ(bars.size(), 13u);
    for (const auto& bar : bars) {
        EXPECT_LE(bar.height, 4) << "at level 0 every bar is a short pill";
        EXPECT_GE(bar.width, 2); // 3.2 px, its edges smoothed
        EXPECT_LE(bar.width, 5);
    }
    EXPECT_EQ(bars.front().left, 26);
    // The last bar ends where the area does, at 26 + 84.
    EXPECT_EQ(bars.back().left + bars.back().width, 110);

    overlay.controller->setLevel(0.9);
    overlay.loop->advanceBy(0.5); // twelve ticks: the displayed level has risen to the cap
    EXPECT_NEAR(overlay.controller->waveformView().displayedLevel(), 0.86, 1e-3);
    bars = findBars(overlay.render(), waveformArea);
    ASSERT_EQ(bars.size(), 13u);
    // Compares the drawing with the geometry the view computes for the same level and phase; 1.5
    // pixels allow for smoothed ends.
    const std::vector<QRectF> expected =
        WaveformView::barRects(QRectF(0, 0, 84, 20), overlay.controller->waveformView().displayedLevel(),
                               overlay.controller->waveformView().phase());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_NEAR(bars[i].height, expected[i].height(), 1.5) << "bar " << i;
    }
    EXPECT_GE(bars[6].height, 14);
    EXPECT_GT(bars[6].height, bars[0].height + 8);

    overlay.controller->setLevel(0.0);
    // About 72 ticks at 0.74 each leave far less than a pixel of movement.
    overlay.loop->advanceBy(3.0); // falls back slowly, then flat
    for (const auto& bar : findBars(overlay.render(), waveformArea)) {
        EXPECT_LE(bar.height, 4);
    }
}

TEST(QtOverlayWindowController, ProcessingFillGrowsFromTheLeftAndPulsesOnceItHolds) {
    Overlay overlay;
    overlay.controller->show(State::processing);
    const int row = 18;
    const auto width = [&] {
        // Measures against the faintest fill of the pulse. Brighter phases lie further from the
        // background in the same direction, so they still count as filled and the width does not
        // flicker with the opacity.
        return test::filledWidth(overlay.render(), row, background, gaugeOverBackground(0.52 * 0.55));
    };
    overlay.loop->advanceBy(0.5);
    const int early = width();
    overlay.loop->advanceBy(0.5);
    const int later = width();
    EXPECT_GT(early, 136 * 0.2);
    EXPECT_GT(later, early + 20);
    // One second is 30 ticks of 0.018, so 54 % of 136, about 73 pixels.
    EXPECT_NEAR(later, 136 * 30 * 0.018, 3);

    overlay.loop->advanceBy(1.0); // past 1.8 s: it holds at 94 % and its opacity swings
    EXPECT_NEAR(width(), 136 * 0.94, 3);
    std::vector<int> reds;
    // Sixty ticks of 0.12 are 7.2 radians, more than a full turn, so both the lowest and the
    // highest opacity occur among the samples.
    for (int i = 0; i < 60; ++i) {
        overlay.loop->advanceBy(1.0 / 30.0);
        reds.push_back(overlay.render().pixelColor(40, row).red());
    }
    const auto [low, high] = std::minmax_element(reds.begin(), reds.end());
    EXPECT_NEAR(*low, gaugeOverBackground(0.52 * 0.55).red(), 3);
    EXPECT_NEAR(*high, gaugeOverBackground(0.52).red(), 3);
    // Right of the fill the pill stays empty.
    EXPECT_LE(colourDistance(overlay.render().pixelColor(133, row), background), 3);
}

TEST(QtOverlayWindowController, PastedIsFullAtItsOpacityAndFailedIsEmpty) {
    Overlay overlay;
    overlay.controller->show(State::pasted);
    QImage pasted = overlay.render();
    // Sampled in the middle row from near one border to near the other, so a fill that stops short
    // would be noticed.
    for (const int x : {4, 40, 68, 100, 131}) {
        EXPECT_LE(colourDistance(pasted.pixelColor(x, 18), gaugeOverBackground(0.403)), 2) << x;
    }
    overlay.controller->show(State::failed);
    QImage failed = overlay.render();
    // Leaves out 18 pixels at either end, half the pill's height, where the corners curve, and
    // three rows at top and bottom for the border.
    for (int x = 18; x < 118; ++x) {
        for (int y = 3; y < 33; ++y) {
            ASSERT_LE(colourDistance(failed.pixelColor(x, y), background), 2) << x << "," << y;
        }
    }
    // Outside the rounded corners nothing is drawn.
    EXPECT_EQ(failed.pixelColor(0, 0), QColor(Qt::black));
    EXPECT_EQ(failed.pixelColor(135, 35), QColor(Qt::black));
}

TEST(QtOverlayWindowController, BorderIsFaintWhiteAtRestAndAWideBlueGlow) {
    Overlay overlay;
    overlay.controller->show(State::failed);
    // The top edge's middle: a one-pixel faint white line at rest.
    QImage resting = overlay.render();
    const QColor restingTop = resting.pixelColor(68, 0);
    // White at 20 % over a background of about 8 adds roughly 49, so 20 leaves room for smoothing.
    EXPECT_GT(restingTop.red(), background.red() + 20);
    EXPECT_LE(colourDistance(resting.pixelColor(68, 2), background), 2); // 1.1 px wide
    EXPECT_EQ(restingTop.red(), restingTop.blue());

    overlay.controller->setConversationGlow(true);
    QImage glowing = overlay.render();
    const QColor glowTop = glowing.pixelColor(68, 1);
    // At the start of the fade the glow is opaque, so what lies beneath it does not matter; row 1
    // is fully inside the 2.5 pixel border.
    EXPECT_LE(colourDistance(glowTop, over(QColor::fromRgbF(0.2f, 0.75f, 1.0f, 1.0f), Qt::black)), 3);
    EXPECT_GT(glowing.pixelColor(68, 2).blue(), 100); // 2.5 px wide: the third row is half covered
    EXPECT_LE(colourDistance(glowing.pixelColor(68, 4), background), 2);

    overlay.loop->advanceBy(1.2); // at its faintest: a quarter
    const QColor faint = overlay.render().pixelColor(68, 1);
    // Now the border is translucent, so the expected colour is mixed with the pill's background
    // rather than with black.
    EXPECT_LE(colourDistance(faint, over(QColor::fromRgbF(0.2f, 0.75f, 1.0f, 0.25f), background)), 4);
}

// Placement.

TEST(OverlayPlacement, BottomCentreThirtySixAboveTheBottomEdge) {
    // x is (1280 - 136) / 2 = 572; y is 800 less the pill's height of 36 and the margin of 36.
    EXPECT_EQ(OverlayPlacement::topLeft(QRect(0, 0, 1280, 800)), QPoint(572, 728));
    // The area's own origin has to be added: 1280 on the left, and 24 at the top as with a panel
    // there.
    EXPECT_EQ(OverlayPlacement::topLeft(QRect(1280, 24, 1920, 1056)), QPoint(1280 + 892, 24 + 1056 - 72));
    // The same point that a 1440 × 900 area at the origin gives.
    EXPECT_EQ(OverlayPlacement::topLeft(OverlayPlacement::fallbackArea), QPoint(652, 828));
}

} // namespace
} // namespace sorvane
