#pragma once

// A headless GNOME Shell for the desktop tests and benchmarks: tests/support/wayland/sorvane-test-gnome
// (its path in SORVANE_TEST_GNOME) and its consent answerer (SORVANE_TEST_GNOME_CONSENT).

#include "DesktopTestSupport.h"

#include <csignal>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace sorvane::test {

/// sorvane-test-gnome for as long as the object lives.
class GnomeDesktop {
public:
    GnomeDesktop() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{SORVANE_TEST_GNOME, (folder_.path() / "gnome").string()});
        const std::filesystem::path envFile = folder_.path() / "gnome" / "env";
        if (!process_->waitForFile(envFile, 90s)) {
            throw std::runtime_error("GNOME Shell did not start: " + process_->stderrSoFar());
        }
        for (const std::string& line : testing::splitLines(testing::readFile(envFile))) {
            const std::size_t equals = line.find('=');
            values_[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    ~GnomeDesktop() {
        process_->sendSignal(SIGTERM);
        if (!process_->waitFor(15s)) {
            process_->sendSignal(SIGKILL);
            process_->wait();
        }
    }

    const std::string& value(const std::string& name) const { return values_.at(name); }

    /// What a program of the session needs to reach the shell, its XWayland and its bus.
    ChildProcess::EnvironmentChanges clientEnvironment() const {
        return {{"WAYLAND_DISPLAY", value("WAYLAND_DISPLAY")},
                {"DISPLAY", value("DISPLAY")},
                {"XAUTHORITY", value("XAUTHORITY")},
                {"DBUS_SESSION_BUS_ADDRESS", value("DBUS_SESSION_BUS_ADDRESS")},
                {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "GNOME"}};
    }

    /// Whether GNOME Shell is installed here.
    static bool installed() { return std::filesystem::exists("/usr/bin/gnome-shell"); }

    /// Answers the portal's consent dialog ("allow" or "refuse") as the desktop's user would;
    /// false (see lastConsentProblem) when no dialog showed.
    bool answerConsent(const std::string& answer) const {
        std::vector<std::string> argv;
        if (::geteuid() == 0) {
            argv = {"setpriv", "--reuid=sorvane-gnome", "--regid=sorvane-gnome", "--clear-groups"};
        }
        const std::string runtime = value("RUNTIME");
        argv.insert(argv.end(),
                    {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + runtime, "XDG_RUNTIME_DIR=" + runtime,
                     "DBUS_SESSION_BUS_ADDRESS=" + value("DBUS_SESSION_BUS_ADDRESS"),
                     SORVANE_TEST_GNOME_CONSENT, answer});
        const ProcessResult result = runProcess(argv);
        lastConsentProblem_ = result.err;
        return result.exitCode == 0;
    }

    /// The CLIPBOARD as an X client of the shell's XWayland reads it.
    std::string clipboard() const {
        testing::ProcessOptions options;
        options.environment = {{"DISPLAY", value("DISPLAY")}, {"XAUTHORITY", value("XAUTHORITY")}};
        options.limit = 10s;
        const auto result = runProcess({"/usr/bin/xclip", "-selection", "clipboard", "-out"}, options);
        return result.out + result.err +
               (result.exitCode != 0 ? " exit=" + std::to_string(result.exitCode) : "");
    }

    const std::string& lastConsentProblem() const { return lastConsentProblem_; }

private:
    TemporaryFolder folder_;
    mutable std::string lastConsentProblem_;
    std::unique_ptr<ChildProcess> process_;
    std::map<std::string, std::string> values_;
};

} // namespace sorvane::test
