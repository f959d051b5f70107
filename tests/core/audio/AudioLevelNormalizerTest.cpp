/*
 * Pins how an average and a peak level in dB become one number from 0 to 1. The tests call a
 * single function directly, first with fixed pairs, then at both thresholds, then over a wide
 * sweep and with non-finite input.
 */
#include "core/audio/AudioLevelNormalizer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace sorvane;

TEST(AudioLevelNormalizerTest, SampleValues) {
    struct Case {
        float average;
        float peak;
        double expected;
    };
    // In {-80, -45} the peak less 18 dB is -63, above the average, so the position is 1/58 and
    // (1/58)^1.1 gives 0.0115. In {-50, -40} the average beats -58, which gives (14/58)^1.1 =
    // 0.2094.
    const Case cases[] = {
        {-160, -160, 0.0},  {-64, -50, 0.0},    {-80, -45, 0.0115}, {-50, -40, 0.2094},
        {-35, -40, 0.4665}, {-40, -10, 0.5918}, {-20, -5, 0.738},   {-6, -6, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(AudioLevelNormalizer::normalizedLevel(c.average, c.peak), c.expected, 5e-4)
            << c.average << " " << c.peak;
    }
}

TEST(AudioLevelNormalizerTest, ThresholdsAndCurve) {
    using AudioLevelNormalizer::normalizedLevel;
    // At or below -64 dB nothing shows; at or above -6 dB the level is full.
    EXPECT_EQ(normalizedLevel(-64.0f, -160.0f), 0.0);
    EXPECT_GT(normalizedLevel(-63.9f, -160.0f), 0.0);
    EXPECT_EQ(normalizedLevel(-6.0f, -160.0f), 1.0);
    EXPECT_EQ(normalizedLevel(0.0f, 0.0f), 1.0);
    EXPECT_EQ(normalizedLevel(12.0f, 12.0f), 1.0);
    // A loud peak over a quiet average: the peak minus 18 dB decides.
    EXPECT_DOUBLE_EQ(normalizedLevel(-60.0f, -20.0f), normalizedLevel(-38.0f, -160.0f));
    // The curve is x^1.1 of the linear position between -64 and -6 dB.
    EXPECT_NEAR(normalizedLevel(-35.0f, -160.0f), std::pow(29.0 / 58.0, 1.1), 1e-6);
}

TEST(AudioLevelNormalizerTest, NeverLeavesZeroToOne) {
    using AudioLevelNormalizer::normalizedLevel;
    for (float average = -200.0f; average <= 40.0f; average += 0.5f) {
        for (float peak = -200.0f; peak <= 40.0f; peak += 7.5f) {
            const double level = normalizedLevel(average, peak);
            ASSERT_GE(level, 0.0) << average << " " << peak;
            ASSERT_LE(level, 1.0) << average << " " << peak;
        }
    }
    // NaN compares false with everything, so it can slip through a clamp built on plain
    // comparisons; it has to come out as 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(normalizedLevel(nan, nan), 0.0);
    EXPECT_EQ(normalizedLevel(-inf, -inf), 0.0);
    EXPECT_EQ(normalizedLevel(inf, -inf), 1.0);
}
