#pragma once

// The real desktops for the desktop tests and benchmarks, started headless by the scripts in
// tests/support/wayland: GNOME Shell (sorvane-test-gnome, its path in SORVANE_TEST_GNOME, with its
// consent answerer in SORVANE_TEST_GNOME_CONSENT) and KDE Plasma's KWin (sorvane-test-kde, in
// SORVANE_TEST_KDE).

#include "DesktopTestSupport.h"

#include <csignal>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace sorvane::test {

/// A desktop's compositor (with its own XWayland), private buses and the desktop portal with the
/// desktop's backend, for as long as the object lives.
class HeadlessDesktop {
public:
    struct Kind {
        const char* name;       ///< XDG_CURRENT_DESKTOP
        const char* script;     ///< the script that starts it
        const char* compositor; ///< the program that must be installed
        const char* user;       ///< the user it runs as under root
        const char* packages;   ///< what to install for it
    };
    static constexpr Kind gnome{"GNOME", SORVANE_TEST_GNOME, "/usr/bin/gnome-shell", "sorvane-gnome",
                                "gnome-shell xdg-desktop-portal-gnome"};
    static constexpr Kind kde{"KDE", SORVANE_TEST_KDE, "/usr/bin/kwin_wayland", "sorvane-kde",
                              "kwin-wayland xdg-desktop-portal-kde qtwayland5"};

    /// Whether the desktop is installed here.
    static bool installed(const Kind& kind) { return std::filesystem::exists(kind.compositor); }

    explicit HeadlessDesktop(const Kind& kind) : kind_(kind) {
        std::filesystem::permissions(
            programs_.path(),
            std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
            std::filesystem::perm_options::add);
        const std::filesystem::path report = folder_.path() / "desktop";
        const std::filesystem::path envFile = report / "env";
        // A headless GNOME Shell in a container now and then does not come up at all (its script
        // still waiting, nothing in its logs): one more start is made before the tests give up,
        // and the logs of the first are kept in the message.
        std::string problems;
        for (int attempt = 1;; ++attempt) {
            process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kind.script, report.string()});
            if (process_->waitForFile(envFile, 90s)) {
                break;
            }
            problems += process_->stderrSoFar();
            for (const char* log : {"gnome-shell.log", "kwin.log", "portal.log", "session-bus.log"}) {
                const std::string text = testing::readFile(report / log);
                if (!text.empty()) {
                    problems += std::string("--- ") + log + " (end)\n" +
                                text.substr(text.size() > 2000 ? text.size() - 2000 : 0) + "\n";
                }
            }
            stop();
            if (attempt == 2) {
                throw std::runtime_error(std::string(kind.name) + " did not start, twice: " + problems);
            }
            std::cerr << "[ desktop ] " << kind.name << " did not start; starting it again\n" << problems;
        }
        for (const std::string& line : testing::splitLines(testing::readFile(envFile))) {
            const std::size_t equals = line.find('=');
            values_[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    ~HeadlessDesktop() { stop(); }
    HeadlessDesktop(const HeadlessDesktop&) = delete;
    HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

    const std::string& value(const std::string& name) const { return values_.at(name); }

    /// What a program of the session needs to reach the compositor, its XWayland and its bus.
    ChildProcess::EnvironmentChanges clientEnvironment() const {
        return {{"WAYLAND_DISPLAY", value("WAYLAND_DISPLAY")},
                {"DISPLAY", value("DISPLAY")},
                {"XAUTHORITY", value("XAUTHORITY").empty() ? std::nullopt
                                                           : std::optional<std::string>(value("XAUTHORITY"))},
                {"DBUS_SESSION_BUS_ADDRESS", value("DBUS_SESSION_BUS_ADDRESS")},
                {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", kind_.name}};
    }

    /// `command` as a program of the desktop's user runs it: as that user (under root), in the root
    /// folder, with the session's environment only (its home, runtime, data and configuration
    /// folders, its bus and its compositor). A program of the source or build tree goes through
    /// `runnableCopy` first.
    std::vector<std::string> asDesktopUser(const std::vector<std::string>& command) const {
        std::vector<std::string> argv;
        if (::geteuid() == 0) {
            argv = {"setpriv", std::string("--reuid=") + kind_.user, std::string("--regid=") + kind_.user,
                    "--clear-groups"};
        }
        const std::string runtime = value("RUNTIME");
        argv.insert(argv.end(),
                    {"env", "-i", "--chdir=/", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + runtime,
                     "XDG_RUNTIME_DIR=" + runtime, "XDG_DATA_HOME=" + runtime + "/data",
                     "XDG_CONFIG_HOME=" + runtime + "/config",
                     "DBUS_SESSION_BUS_ADDRESS=" + value("DBUS_SESSION_BUS_ADDRESS"),
                     "WAYLAND_DISPLAY=" + value("WAYLAND_DISPLAY"), "XDG_SESSION_TYPE=wayland",
                     std::string("XDG_CURRENT_DESKTOP=") + kind_.name});
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    /// A copy of `program` (a test program of the source or build tree) that the desktop's user can
    /// run: the tree may lie in a folder that only its owner may enter (a home folder is mode 0700
    /// on Debian, and so is /root), and under root the desktop's user is another.
    std::string runnableCopy(const std::filesystem::path& program) const {
        const std::filesystem::path copy = programs_.path() / program.filename();
        if (!std::filesystem::exists(copy)) {
            std::filesystem::copy_file(program, copy);
            std::filesystem::permissions(
                copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
        }
        return copy.string();
    }

    /// GNOME: answers the portal's consent dialog ("allow" or "refuse") as the desktop's user
    /// would; false (see lastConsentProblem) when no dialog showed.
    bool answerConsent(const std::string& answer) const {
        const ProcessResult result =
            runProcess(asDesktopUser({runnableCopy(SORVANE_TEST_GNOME_CONSENT), answer}));
        lastConsentProblem_ = result.err;
        return result.exitCode == 0;
    }
    const std::string& lastConsentProblem() const { return lastConsentProblem_; }

    /// The CLIPBOARD as an X client of the desktop's XWayland reads it.
    std::string clipboard() const {
        testing::ProcessOptions options;
        options.environment = {{"DISPLAY", value("DISPLAY")},
                               {"XAUTHORITY", value("XAUTHORITY").empty()
                                                  ? std::nullopt
                                                  : std::optional<std::string>(value("XAUTHORITY"))}};
        options.limit = 10s;
        const auto result = runProcess({"/usr/bin/xclip", "-selection", "clipboard", "-out"}, options);
        return result.out + result.err +
               (result.exitCode != 0 ? " exit=" + std::to_string(result.exitCode) : "");
    }

private:
    void stop() {
        process_->sendSignal(SIGTERM);
        if (!process_->waitFor(15s)) {
            process_->sendSignal(SIGKILL);
            process_->wait();
        }
    }

    Kind kind_;
    TemporaryFolder folder_;
    TemporaryFolder programs_; ///< what runnableCopy made, readable by everyone
    std::unique_ptr<ChildProcess> process_;
    std::map<std::string, std::string> values_;
    mutable std::string lastConsentProblem_;
};

} // namespace sorvane::test
