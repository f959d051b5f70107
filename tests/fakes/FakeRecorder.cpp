/*
 * Simulates starts and stops with counted file names, and works out meter readings by searching
 * for the power that yields a wanted level.
 */
#include "FakeRecorder.h"

#include "core/audio/AudioLevelNormalizer.h"
#include "core/util/Text.h"

#include <cmath>
#include <stdexcept>

namespace sorvane::fakes {

std::filesystem::path FakeRecorder::startRecording() {
    if (onStart) {
        onStart();
    }
    // Checked after onStart, so the hook itself can arm the failure; a failed start changes
    // neither the count nor the current file.
    if (nextStartFailure_) {
        const std::string message = *nextStartFailure_;
        nextStartFailure_.reset();
        throw std::runtime_error(message);
    }
    ++startCount_;
    const std::filesystem::path file =
        folder_ / text::format("Sorvane-00000000-0000-4000-9000-%012d.m4a", startCount_);
    files_.push_back(file);
    currentURL_ = file;
    recording_ = true;
    return file;
}

std::optional<std::filesystem::path> FakeRecorder::stopRecording() {
    ++stopCount_;
    recording_ = false;
    if (loseFileOnNextStop_) {
        loseFileOnNextStop_ = false;
        return std::nullopt;
    }
    // The current file is not cleared, so a second stop returns it again; before the first start
    // this is empty.
    return currentURL_;
}

std::optional<MeterReading> FakeRecorder::currentMeters() {
    if (!recording_) {
        return std::nullopt;
    }
    return meters_;
}

MeterReading FakeRecorder::metersForLevel(double level) {
    auto normalized = [](float power) { return AudioLevelNormalizer::normalizedLevel(power, power); };
    // Written as a negation so that NaN also counts as silence.
    if (!(level > 0.0)) {
        return MeterReading{-160.0f, -160.0f};
    }
    if (level >= 1.0) {
        return MeterReading{0.0f, 0.0f};
    }
    // The normaliser rises monotonically between -64 and -6 dB: search the float powers for the
    // lowest one that reaches the level, so that thresholds such as 0.25 are met exactly.
    float low = -64.0f;
    float high = -6.0f;
    // Ends once low and high are neighbouring floats; the first mid is -35.
    while (std::nextafter(low, high) < high) {
        const float mid = low + (high - low) / 2.0f;
        if (mid <= low || mid >= high) {
            break;
        }
        if (normalized(mid) >= level) {
            high = mid;
        } else {
            low = mid;
        }
    }
    // The loop never tests -64 itself, so a level already reached there is caught here.
    if (normalized(low) >= level) {
        high = low;
    }
    return MeterReading{high, high};
}

} // namespace sorvane::fakes
