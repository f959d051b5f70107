#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sorvane {

enum class DiagnosticStatusKind { ready, needsAttention };

/// The microphone authorisation. On Linux: authorized when the sound server answers and has a
/// default source, denied when it answers without a usable source, unknown when it cannot be
/// reached.
enum class DiagnosticMicrophonePermission { authorized, notDetermined, denied, restricted, unknown };

/// The facts the diagnostics dialog reports, gathered by the application.
struct DiagnosticSnapshot {
    bool hasGroqAPIKey = false;
    bool isAccessibilityTrusted = false;
    DiagnosticMicrophonePermission microphonePermission = DiagnosticMicrophonePermission::unknown;
    std::string debugLogPath;
    bool debugLogExists = false;

    friend bool operator==(const DiagnosticSnapshot&, const DiagnosticSnapshot&) = default;
};

/// The verdict and the Japanese texts of the diagnostics dialog, computed from a snapshot. Pure.
class DiagnosticStatus {
public:
    explicit DiagnosticStatus(DiagnosticSnapshot facts) : snapshot(std::move(facts)) {}

    /// ready exactly when there is a key, input can be delivered and the microphone is
    /// authorised; the debug log plays no part.
    DiagnosticStatusKind kind() const;
    std::string title() const;
    /// The check lines, the log path and the next actions, joined with line feeds, with no
    /// trailing line feed.
    std::string message() const;

    DiagnosticSnapshot snapshot;

    friend bool operator==(const DiagnosticStatus&, const DiagnosticStatus&) = default;

private:
    std::vector<std::string> nextActionLines() const;
};

} // namespace sorvane
