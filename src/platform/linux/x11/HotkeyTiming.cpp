#include "HotkeyTiming.h"

#include "app/DebugLog.h"

#include <cstdio>
#include <utility>

namespace sorvane {

namespace {
// Clock readings are differences of doubles: 1.4 - 1.0 is 0.39999999999999991. A nanosecond of
// slack keeps the thresholds where they are meant to be (0.40 s held is a long press, releases
// exactly 0.25 s apart are debounced).
constexpr double clockSlack = 1e-9;
} // namespace

HotkeyTiming::HotkeyTiming(Clock clock, Emit emit) : clock_(std::move(clock)), emit_(std::move(emit)) {}

bool HotkeyTiming::acceptToggle(double now) {
    if (now - lastFnPress_ > debounceInterval + clockSlack) {
        lastFnPress_ = now;
        return true;
    }
    return false;
}

void HotkeyTiming::f19Pressed() {
    f19PressStart_ = clock_();
    DebugLog::write("f19 key-down");
}

void HotkeyTiming::f19Released() {
    const double now = clock_();
    const double duration = now - f19PressStart_;
    if (!acceptToggle(now)) {
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "f19 key-up duration=%.3f", duration);
    DebugLog::write(line);
    emit_("f19-hotkey");
}

void HotkeyTiming::fnChanged(bool fnDown) {
    const double now = clock_();
    if (fnDown && !fnIsDown_) {
        fnPressStart_ = now;
    } else if (!fnDown && fnIsDown_) {
        const double duration = now - fnPressStart_;
        if (acceptToggle(now)) {
            fnIsDown_ = fnDown; // before emitting, so a callback sees the settled state
            emit_(duration >= longPressThreshold - clockSlack ? "fn-long-press" : "direct-fn-eventtap");
            return;
        }
    }
    fnIsDown_ = fnDown;
}

} // namespace sorvane
