/*
 * Feeds known signals to a level meter and compares the average and peak it reads back, in
 * decibels relative to full scale, with values worked out beforehand. The helpers build sample
 * vectors sized against the shared window, so each case controls which samples are still inside it
 * when the meter is read. The remaining tests cover clearing, one thread reading while another
 * pushes, reads that allocate nothing, and the conversion from magnitude to decibels with its
 * floor of -160.
 */
#include "platform/linux/recorder/LevelMeter.h"

#include "AllocationCounter.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

// 1/24 s at 16 kHz, rounded up: the window the recorder uses.
constexpr std::size_t window = 667;

std::vector<float> sine(std::size_t n, float amplitude, double frequency, double rate = 16000.0) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    }
    return s;
}

std::vector<float> constant(std::size_t n, float value) {
    return std::vector<float>(n, value);
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct LevelCase {
    const char* name;
    std::vector<float> samples;
    float average;
    float peak;
};

TEST(LevelMeterTest, MeasuresTheLatestWindowInDecibels) {
    std::vector<float> spike = constant(window, 0.0f);
    // Negative on purpose of the check: the peak has to come from the magnitude. One sample of 1.0
    // among 667 has a mean square of 1/667, an average of about -28.2 dB.
    spike[300] = -1.0f;
    const LevelCase cases[] = {
        {"digital silence", constant(2 * window, 0.0f), -160.0f, -160.0f},
        {"constant half scale", constant(window, 0.5f), -6.0206f, -6.0206f},
        {"full-scale square wave", concat(constant(window / 2, 1.0f), constant(window - window / 2, -1.0f)),
         0.0f, 0.0f},
        // 1 kHz at 16 kHz: 16 samples a period, so the window holds whole periods but one sample.
        {"sine at -12 dBFS peak", sine(3 * window, 0.25f, 1000.0), -15.05f, -12.04f},
        {"one full-scale spike in silence", spike,
         static_cast<float>(20.0 * std::log10(std::sqrt(1.0 / window))), 0.0f},
        {"below the floor", constant(window, 1e-9f), -160.0f, -160.0f},
        {"fewer samples than a window", constant(100, 0.5f), -6.0206f, -6.0206f},
        {"old loud samples leave the window", concat(constant(window, 1.0f), constant(window, 0.1f)), -20.0f,
         -20.0f},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        LevelMeter meter(window);
        // Pushed in uneven pieces, as capture fragments arrive.
        std::span<const float> rest(c.samples);
        // Piece sizes run 1, 10, 37, 118, 361, 1090, so the longer signals also deliver more than
        // a whole window in a single push.
        for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 7) {
            const std::size_t n = std::min(piece, rest.size());
            meter.push(rest.first(n));
            rest = rest.subspan(n);
        }
        const MeterReading r = meter.read();
        // The 100-sample case shows that the average divides by the samples received so far:
        // dividing by all 667 would read about 8.2 dB lower.
        EXPECT_NEAR(r.averagePower, c.average, 0.05f);
        EXPECT_NEAR(r.peakPower, c.peak, 0.05f);
    }
}

TEST(LevelMeterTest, LoudSamplesCountUntilAFullWindowHasPassed) {
    LevelMeter meter(window);
    meter.push(constant(window, 0.5f));
    meter.push(constant(window - 1, 0.0f));
    EXPECT_NEAR(meter.read().peakPower, -6.0206f, 0.01f) << "one loud sample is still in the window";
    meter.push(constant(1, 0.0f));
    // Exact comparison: whatever the departed samples leave behind in the meter's arithmetic must
    // fall below the floor.
    EXPECT_EQ(meter.read().averagePower, -160.0f);
    EXPECT_EQ(meter.read().peakPower, -160.0f);
}

TEST(LevelMeterTest, StartsAndClearsToTheSilenceFloor) {
    LevelMeter meter(window);
    EXPECT_EQ(meter.read().averagePower, -160.0f);
    EXPECT_EQ(meter.read().peakPower, -160.0f);
    meter.push(constant(window, 0.5f));
    meter.clear();
    EXPECT_EQ(meter.read().averagePower, -160.0f);
    EXPECT_EQ(meter.read().peakPower, -160.0f);
    // After a clear the old samples are gone from the window, not only from the reading.
    meter.push(constant(10, 0.0f));
    EXPECT_EQ(meter.read().peakPower, -160.0f);
}

// Each push replaces the whole window with one of two signals, so a reading can only ever be one
// of two pairs: a torn read (the average of one, the peak of the other) would show up.
TEST(LevelMeterTest, AReaderNeverSeesHalfOfAnUpdate) {
    LevelMeter meter(window);
    const std::vector<float> loud = constant(window, 0.5f);      // -6.02 / -6.02
    const std::vector<float> quiet = sine(window, 0.01f, 500.0); // about -43 / -40
    // Both signals are exactly one window long, so a reading depends on the last push alone and
    // these two reference readings can be compared bit for bit below.
    meter.push(quiet);
    const MeterReading quietReading = meter.read();
    meter.push(loud);
    const MeterReading loudReading = meter.read();

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            meter.push(i % 2 == 0 ? quiet : loud);
        }
        done = true;
    });
    std::size_t reads = 0;
    while (!done.load()) {
        const MeterReading r = meter.read();
        const bool isQuiet =
            r.averagePower == quietReading.averagePower && r.peakPower == quietReading.peakPower;
        const bool isLoud =
            r.averagePower == loudReading.averagePower && r.peakPower == loudReading.peakPower;
        ASSERT_TRUE(isQuiet || isLoud) << "average " << r.averagePower << " peak " << r.peakPower;
        ++reads;
    }
    writer.join();
    // Without at least one read during the pushes, the loop would have proved nothing.
    EXPECT_GT(reads, 0u);
}

TEST(LevelMeterTest, ReadingAllocatesNothing) {
    LevelMeter meter(window);
    meter.push(sine(window, 0.25f, 1000.0));
    // Created after the meter and its samples, whose own allocations would otherwise be counted.
    test::AllocationCounter allocations;
    float sum = 0.0f;
    for (int i = 0; i < 24 * 60; ++i) { // one minute of polling at 24 reads a second
        const MeterReading r = meter.read();
        sum += r.averagePower + r.peakPower;
    }
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_LT(sum, 0.0f);
}

// Zero, negative and NaN inputs all give the floor, so a signed sample needs its absolute value
// taken first. The floor is reached at 1e-8, since 20*log10(1e-8) = -160.
TEST(LevelMeterTest, DecibelsOfMagnitudes) {
    EXPECT_FLOAT_EQ(LevelMeter::decibels(1.0), 0.0f);
    EXPECT_NEAR(LevelMeter::decibels(0.1), -20.0f, 1e-5f);
    EXPECT_FLOAT_EQ(LevelMeter::decibels(0.0), -160.0f);
    EXPECT_FLOAT_EQ(LevelMeter::decibels(1e-8), -160.0f); // exactly the floor
    EXPECT_FLOAT_EQ(LevelMeter::decibels(1e-12), -160.0f);
    EXPECT_FLOAT_EQ(LevelMeter::decibels(std::nan("")), -160.0f);
    EXPECT_FLOAT_EQ(LevelMeter::decibels(-0.5), -160.0f);
}

} // namespace
} // namespace sorvane
