/*
 * Collects what is known about this desktop into one report, prints the report's title and
 * message, and derives the exit code from its status. The X connection and the Wayland offers are
 * gathered first, because the choice of the object that answers whether keys can be sent depends
 * on both. A missing X display is a fact to report and not a failure, so it travels on as a null
 * pointer. The report is built in a single call from these parts, the settings, the key store, the
 * microphone check and the running instance's answer.
 */
#include "cli/Commands.h"
#include "platform/linux/common/SessionType.h"
#include "platform/linux/diagnostics/DiagnosticsProbe.h"
#include "platform/linux/ipc/ToggleProtocol.h"
#include "platform/linux/keyring/StandardAPIKeyStore.h"
#include "platform/linux/pulse/PulseMicrophonePermission.h"
#include "platform/linux/settings/IniSettingsFile.h"
#include "platform/linux/wayland/WaylandProbe.h"
#include "platform/linux/x11/X11AccessibilityTrust.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/X11Error.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace sorvane::cli {

namespace {

void printDiagnoseUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: sorvane diagnose\n"
                 "\n"
                 "Checks what voice input needs and prints the diagnostics dialog's verdict and\n"
                 "checklist (API key, sending keys, microphone, debug log), then the speech servers\n"
                 "(transcription-url and fallback-transcription-url, their models and keys) and the\n"
                 "facts of this desktop: session type, paste mechanism, sound server and default source,\n"
                 "tray host, Fn keyboards, and which global keys the running instance grabbed.\n"
                 "It changes no setting and never unlocks the keyring: it only asks whether a key\n"
                 "is stored.\n"
                 "\n"
                 "Options:\n"
                 "  -h, --help   show this help\n"
                 "\n"
                 "Exit status: 0 ready to record, 1 something needs attention, 2 usage error.\n");
}

/// Whether synthetic keys can be delivered, as found once: never without an X display, and in a
/// Wayland session when it offers a paste mechanism.
class FixedTrust final : public AccessibilityTrust {
public:
    explicit FixedTrust(bool trusted) : trusted_(trusted) {}
    bool isProcessTrusted() override { return trusted_; }
    // Nothing to ask for: the answer was fixed at construction and cannot change during the run.
    void requestTrust() override {}

private:
    bool trusted_;
};

} // namespace

int diagnoseCommand(const std::vector<std::string>& args) {
    // Help is looked for in every position before arguments are refused, so "diagnose x --help"
    // prints the help and returns 0, while "diagnose x" returns 2.
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") {
            printDiagnoseUsage(stdout);
            return exitSuccess;
        }
    }
    if (!args.empty()) {
        std::fprintf(stderr, "sorvane diagnose: takes no arguments\n\n");
        printDiagnoseUsage(stderr);
        return exitUsage;
    }

    // The session bus (the tray host) is asked through Qt, which wants an application object.
    std::optional<QCoreApplication> application;
    // QCoreApplication keeps a reference to argc and uses argv for as long as it exists, so both
    // must outlive it; static storage ensures that. The name is an array because argv needs
    // writable characters.
    static int applicationArgc = 1;
    static char applicationName[] = "sorvane";
    static char* applicationArgv[] = {applicationName, nullptr};
    // Qt allows one application object at a time, so an existing one is used. One made here is
    // destroyed when the function returns.
    if (QCoreApplication::instance() == nullptr) {
        application.emplace(applicationArgc, applicationArgv);
    }

    // Stays null when there is no display. Only X11Error is taken to mean that; another exception
    // leaves the function.
    std::shared_ptr<X11Connection> x11;
    try {
        x11 = std::make_shared<X11Connection>();
    } catch (const X11Error&) {
        // No X display: the facts say so.
    }
    // In a Wayland session, what it offers is probed once, for the input check and the facts.
    std::optional<WaylandOffers> wayland;
    if (isWaylandSession()) {
        wayland = probeWaylandOffers();
    }
    std::unique_ptr<AccessibilityTrust> trust;
    // Wayland is asked first because such a session often has an X display as well, through
    // Xwayland; a working X connection alone does not show that keys reach its windows.
    if (wayland) {
        trust = std::make_unique<FixedTrust>(chooseWaylandMechanisms(*wayland).paste != PasteMechanism::none);
    } else if (x11) {
        trust = std::make_unique<X11AccessibilityTrust>(x11);
    } else {
        trust = std::make_unique<FixedTrust>(false);
    }
    PulseMicrophonePermission microphone;

    // The connection is only lent here and may be null; x11 keeps it alive until the function
    // returns.
    const DiagnosticsReport report = makeDiagnosticsReport(
        standardAPIKeyStore(), IniSettingsFile(IniSettingsFile::standardFileURL()), *trust, microphone,
        x11.get(), askRunningInstance(ToggleProtocol::runtimeFolder()), wayland);

    std::printf("%s\n%s\n", report.title().c_str(), report.message().c_str());
    // Output may still sit in the buffer after printf, so a full disk or a closed pipe can show up
    // only at the flush. That gives 1 even when the report says ready.
    if (std::fflush(stdout) != 0) {
        return exitFailure;
    }
    return report.status().kind() == DiagnosticStatusKind::ready ? exitSuccess : exitFailure;
}

} // namespace sorvane::cli
