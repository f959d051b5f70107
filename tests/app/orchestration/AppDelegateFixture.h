#pragma once

#include "app/AppDelegate.h"
#include "fakes/FakeEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::testing {

/// The real AppDelegate on the fakes, with the debug log captured into the event log.
class AppDelegateFixture : public ::testing::Test {
protected:
    using State = OverlayWindowController::State;

    fakes::FakeEnvironment env;
    fakes::DebugLogCapture capture{env.events};
    std::shared_ptr<AppDelegate> app = AppDelegate::create(env.appEnvironment());

    ~AppDelegateFixture() override { app.reset(); }

    void launch() {
        app->applicationDidFinishLaunching();
        env.loop->runDue();
    }
    /// A hotkey event, handed to the main thread and run.
    void press(const std::string& source) {
        env.hotkeys->press(source);
        env.loop->runDue();
    }
    void chooseMenuToggle() {
        env.statusMenu->actions().toggleAction();
        env.loop->runDue();
    }
    void runUntil(double time) { env.loop->runUntil(time); }
    double now() const { return env.loop->now(); }

    std::vector<std::string> logLines() const { return env.events->logLines(); }
    std::vector<std::string> logLines(const std::string& prefix) const {
        return env.events->logLines(prefix);
    }
    bool logged(const std::string& line) const { return env.events->contains("log " + line); }
    /// The virtual time of the first debug-log line that begins with `prefix`; -1 when none.
    double timeOfLog(const std::string& prefix) const {
        const auto event = env.events->findPrefix("log " + prefix);
        return event ? event->time : -1.0;
    }
    /// Events recorded from index `from` on.
    std::vector<std::string> eventsSince(std::size_t from) const {
        const std::vector<std::string> all = env.events->texts();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                        all.end());
    }
    /// Events other than debug-log lines, from index `from` on.
    std::vector<std::string> effectsSince(std::size_t from) const {
        std::vector<std::string> out;
        for (const std::string& e : eventsSince(from)) {
            if (!e.starts_with("log ")) {
                out.push_back(e);
            }
        }
        return out;
    }

    /// Launches, then records with the menu from `start` to `stop` (level as set) and runs
    /// everything that follows for `settle` seconds.
    void recordWithMenu(double start, double stop, double settle = 5.0) {
        runUntil(start);
        chooseMenuToggle();
        runUntil(stop);
        chooseMenuToggle();
        runUntil(stop + settle);
    }
};

} // namespace sorvane::testing
