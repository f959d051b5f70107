/*
 * Checks the bar heights of the recording waveform against the formula written out a second time,
 * and pins the standard sizes of the overlay and the gauge. barHeightFactors turns a level, a
 * phase and a bar count into one factor per bar; the tests vary one of these at a time, from
 * silence to full level, and add out-of-range levels and very small counts.
 */
#include "core/ui/RecordingWaveformShape.h"

#include "core/ui/ProcessingGaugeVisualStyle.h"
#include "core/ui/RecordingOverlayVisualStyle.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace sorvane;

TEST(OverlayVisualStyleTest, StandardValues) {
    const RecordingOverlayVisualStyle& overlay = RecordingOverlayVisualStyle::standard;
    // Compares the whole structure in member order, so reordering members of the same type breaks
    // this line even when the values are unchanged.
    EXPECT_EQ(overlay, (RecordingOverlayVisualStyle{136, 36, 18, 84, 20, 13, 3.2}));
    const ProcessingGaugeVisualStyle& gauge = ProcessingGaugeVisualStyle::standard;
    EXPECT_EQ(gauge, (ProcessingGaugeVisualStyle{0.74, 0.82, 0.9, 0.52, false}));
}

TEST(RecordingWaveformShapeTest, FactorFormulaForEachBar) {
    // The 13 bars at a mid level and a non-zero phase, computed from the formula independently.
    const double level = 0.6;
    const double phase = 2.3;
    const auto factors = RecordingWaveformShape::barHeightFactors(level, phase, 13);
    ASSERT_EQ(factors.size(), 13u);
    for (int i = 0; i < 13; ++i) {
        // Falls from 1 at the middle bar (index 6) to 0 at both ends, where the 0.22 in the sum
        // below still lets a bar follow the level.
        const double envelope = std::pow(1.0 - std::abs(i - 6.0) / 6.0, 1.7);
        const double shimmer = (std::sin(1.35 * phase + 0.92 * i) + 1.0) * 0.009;
        const double sway = std::sin(phase + 0.72 * i) * 0.15 + 0.92;
        const double expected =
            std::clamp(0.12 + shimmer + level * (envelope * 0.78 + 0.22) * sway * 1.08, 0.1, 0.96);
        EXPECT_NEAR(factors[static_cast<std::size_t>(i)], expected, 1e-12) << "bar " << i;
    }
    // The middle bar is the tallest at this level.
    EXPECT_EQ(std::max_element(factors.begin(), factors.end()) - factors.begin(), 6);
}

TEST(RecordingWaveformShapeTest, SilenceIsAFlatRowOfShortBars) {
    for (double phase : {0.0, 0.28, 1.0, 3.14, 100.0}) {
        for (double factor : RecordingWaveformShape::barHeightFactors(0.0, phase, 13)) {
            EXPECT_GE(factor, 0.12);
            // With level 0 only 0.12 plus the shimmer remains, and the shimmer lies between 0 and
            // 2 × 0.009 = 0.018. The drawn height is thus at most 18 × 0.138, about 2.48.
            EXPECT_LE(factor, 0.138 + 1e-12);
            // Drawn in a 20-point view: below the 2.8-point minimum bar height.
            EXPECT_LT((RecordingOverlayVisualStyle::standard.waveformHeight - 2) * factor, 2.8);
        }
    }
}

TEST(RecordingWaveformShapeTest, LimitsAndSmallBarCounts) {
    EXPECT_TRUE(RecordingWaveformShape::barHeightFactors(0.5, 0.0, 0).empty());
    EXPECT_TRUE(RecordingWaveformShape::barHeightFactors(0.5, 0.0, -3).empty());

    // A level outside 0…1 is limited first.
    EXPECT_EQ(RecordingWaveformShape::barHeightFactors(7.0, 0.4, 13),
              RecordingWaveformShape::barHeightFactors(1.0, 0.4, 13));
    EXPECT_EQ(RecordingWaveformShape::barHeightFactors(-2.0, 0.4, 13),
              RecordingWaveformShape::barHeightFactors(0.0, 0.4, 13));
    // A NaN that reached the factors would fail this comparison, since NaN is not equal even to
    // itself.
    EXPECT_EQ(RecordingWaveformShape::barHeightFactors(std::numeric_limits<double>::quiet_NaN(), 0.4, 13),
              RecordingWaveformShape::barHeightFactors(0.0, 0.4, 13));

    // One bar: envelope 1. Two bars: envelope 0.5^1.7 each.
    const double level = 0.5;
    const auto one = RecordingWaveformShape::barHeightFactors(level, 0.0, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0], 0.12 + 0.009 + level * 1.0 * 0.92 * 1.08, 1e-12);
    const auto two = RecordingWaveformShape::barHeightFactors(level, 0.0, 2);
    ASSERT_EQ(two.size(), 2u);
    // Both bars lie half a step from the centre. Dividing that by the half width of 0.5 would give
    // an envelope of 0, so the divisor here has to be 1.
    const double envelope = std::pow(0.5, 1.7);
    for (int i = 0; i < 2; ++i) {
        const double shimmer = (std::sin(0.92 * i) + 1.0) * 0.009;
        const double sway = std::sin(0.72 * i) * 0.15 + 0.92;
        EXPECT_NEAR(two[static_cast<std::size_t>(i)],
                    0.12 + shimmer + level * (envelope * 0.78 + 0.22) * sway * 1.08, 1e-12);
    }

    // Every factor stays within 0.1…0.96 at any level and phase.
    for (double l = 0.0; l <= 1.0; l += 0.05) {
        for (double p = 0.0; p < 20.0; p += 0.28) {
            for (double factor : RecordingWaveformShape::barHeightFactors(l, p, 13)) {
                // ASSERT ends the test at the first bad factor; EXPECT could print thousands of
                // failures from these nested loops.
                ASSERT_GE(factor, 0.1);
                ASSERT_LE(factor, 0.96);
            }
        }
    }
    // At full level the centre bars reach the ceiling.
    const auto loud = RecordingWaveformShape::barHeightFactors(1.0, 1.0, 13);
    // Before limiting, this bar is about 0.995. Exact equality is fine because the limit itself is
    // returned.
    EXPECT_EQ(loud[6], 0.96);
}
