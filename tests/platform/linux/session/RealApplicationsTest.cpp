// Dictation into real programs from Debian, on the test display with real key events and the
// local server: the text must arrive exactly once, followed by one Return, in terminals whose
// paste keys differ (and one whose class no list knows), and in editors where Ctrl+V does
// something else. Each program is read back through itself: a terminal runs `cat > FILE`, an
// editor saves its buffer. The tray application is started once for the whole suite.

#include "DesktopTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RealApplicationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness_ = new TrayHarness();
        if (!harness_->start()) {
            ADD_FAILURE() << "the tray application did not start: " << harness_->log();
        }
    }
    static void TearDownTestSuite() {
        if (harness_->process() != nullptr && harness_->process()->isRunning()) {
            harness_->stop();
        }
        delete harness_;
        harness_ = nullptr;
    }

    void TearDown() override {
        if (::testing::Test::HasFailure()) {
            std::cerr << "--- debug log ---\n" << harness().log() << "--- end ---\n";
        }
        EXPECT_THAT(harness().log(), Not(HasSubstr(TrayHarness::canaryKey)));
        application_.reset();
    }

    static TrayHarness& harness() { return *harness_; }

    /// Starts the program and waits until a window of `windowClass` is active; false when none
    /// came.
    bool launch(const std::vector<std::string>& argv, const std::string& windowClass) {
        if (runProcess({"sh", "-c", "command -v " + argv.front()}).exitCode != 0) {
            return false;
        }
        application_ = std::make_unique<ChildProcess>(
            argv, ChildProcess::EnvironmentChanges{{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        const auto found = [&] {
            const ProcessResult search =
                runProcess({"xdotool", "search", "--onlyvisible", "--class", windowClass});
            if (search.exitCode != 0 || search.out.empty()) {
                return false;
            }
            window_ = search.out.substr(0, search.out.find('\n'));
            return true;
        };
        if (!waitUntil(found, 30s)) {
            return false;
        }
        runProcess({"xdotool", "windowactivate", "--sync", window_});
        return waitUntil(
            [&] {
                const ProcessResult active = runProcess({"xdotool", "getactivewindow"});
                return active.exitCode == 0 && active.out.substr(0, active.out.find('\n')) == window_;
            },
            10s);
    }

    /// Waits until the window's title holds `fragment` (the program shows its file: it is ready).
    bool waitForTitle(const std::string& fragment) const {
        return waitUntil(
            [&] {
                return runProcess({"xdotool", "getwindowname", window_}).out.find(fragment) !=
                       std::string::npos;
            },
            30s);
    }

    /// Ctrl+Shift+Space, generated speech, Ctrl+Shift+Space; waits until the text was handled.
    void dictate() {
        const std::size_t done = harness().countInLog("paste command sent") +
                                 harness().countInLog("paste not confirmed") +
                                 harness().countInLog("paste skipped because");
        keys::tap("ctrl+shift+space");
        ASSERT_TRUE(harness().waitForLog("startRecording ok", 10s, ++recordings_)) << harness().log();
        {
            SpeechPlayback speech;
            speech.finish();
        }
        keys::tap("ctrl+shift+space");
        ASSERT_TRUE(waitUntil(
            [&] {
                return harness().countInLog("paste command sent") +
                           harness().countInLog("paste not confirmed") +
                           harness().countInLog("paste skipped because") >
                       done;
            },
            20s))
            << harness().log();
    }

    /// Waits until `file` holds exactly `expected`.
    static bool waitForFile(const std::filesystem::path& file, const std::string& expected) {
        return waitUntil([&] { return testing::readFile(file) == expected; }, 10s);
    }

    std::filesystem::path file(const std::string& name) const { return harness().root() / name; }

    std::unique_ptr<ChildProcess> application_;
    std::string window_;

private:
    static inline TrayHarness* harness_ = nullptr;
    static inline std::size_t recordings_ = 0;
};

const std::string dictated = std::string(TrayHarness::cleanedTranscript);

// Terminals: `cat > FILE` gets the text and the Return ends its line. Their paste keys differ:
// Ctrl+Shift+V (gnome-terminal), Shift+Insert (xterm, mlterm), and a class no list knows, found
// by the pseudo-terminal its process holds.
TEST_F(RealApplicationsTest, TerminalsGetTheTextOnceAndOneReturn) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* windowClass;
        const char* chord;
    };
    const std::filesystem::path out = file("terminal.txt");
    const std::string cat = "cat > '" + out.string() + "'";
    const std::vector<Case> cases = {
        {"xterm", {"xterm", "-e", "sh", "-c", cat}, "XTerm", "paste shortcut=Shift+Insert windowClass=XTerm"},
        {"xterm with a class of its own",
         {"xterm", "-class", "MyTerm", "-e", "sh", "-c", cat},
         "MyTerm",
         "paste shortcut=Shift+Insert windowClass=MyTerm reason=pseudo-terminal"},
        {"mlterm",
         {"mlterm", "-e", "sh", "-c", cat},
         "mlterm",
         "paste shortcut=Shift+Insert windowClass=mlterm"},
        {"gnome-terminal",
         {"gnome-terminal", "--wait", "--", "sh", "-c", cat},
         "Gnome-terminal",
         "paste shortcut=Ctrl+Shift+V windowClass=Gnome-terminal"},
        {"xfce4-terminal",
         {"xfce4-terminal", "--disable-server", "-x", "sh", "-c", cat},
         "Xfce4-terminal",
         "paste shortcut=Ctrl+Shift+V windowClass=Xfce4-terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out);
        if (!launch(c.argv, c.windowClass)) {
            ADD_FAILURE() << c.name << " did not show a window";
            continue;
        }
        std::this_thread::sleep_for(500ms); // the shell is ready to read
        dictate();
        EXPECT_TRUE(waitForFile(out, dictated + "\n")) << "got: " << testing::readFile(out);
        EXPECT_THAT(harness().log(), HasSubstr(c.chord));
        application_.reset();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_THAT(harness().log(), Not(HasSubstr("paste not confirmed")));
    // Each terminal takes its first chord (GNOME Terminal too: it enables its paste action only
    // once it has asked for the new clipboard's formats, which the paste waits for).
    for (const char* windowClass : {"XTerm", "MyTerm", "mlterm", "Gnome-terminal", "Xfce4-terminal"}) {
        EXPECT_THAT(harness().log(),
                    Not(HasSubstr(std::string("windowClass=") + windowClass + " reason=retry")));
    }
}

// Editors where Ctrl+V is no paste: Emacs scrolls (Shift+Insert pastes there; the saved file
// holds the text and the Return's line break), gvim's Insert mode quotes the next key.
TEST_F(RealApplicationsTest, EditorsWhereCtrlVIsNoPasteGetTheText) {
    {
        const std::filesystem::path out = file("emacs.txt");
        ASSERT_TRUE(launch({"emacs", "-Q", out.string()}, "Emacs")) << "emacs did not show a window";
        EXPECT_TRUE(waitForTitle("emacs.txt"));
        std::this_thread::sleep_for(1s);
        dictate();
        keys::tap("ctrl+x");
        keys::tap("ctrl+s");
        EXPECT_TRUE(waitForFile(out, dictated + "\n")) << "got: " << testing::readFile(out);
        EXPECT_THAT(harness().log(), HasSubstr("paste shortcut=Shift+Insert windowClass=Emacs"));
        application_.reset();
    }
    {
        const std::filesystem::path out = file("mousepad.txt");
        testing::writeFile(out, "");
        ASSERT_TRUE(launch({"mousepad", "--disable-server", out.string()}, "Mousepad"))
            << "mousepad did not show";
        std::this_thread::sleep_for(1s);
        dictate();
        keys::tap("ctrl+s");
        EXPECT_TRUE(waitForFile(out, dictated + "\n")) << "got: " << testing::readFile(out);
        EXPECT_THAT(harness().log(), HasSubstr("paste shortcut=Ctrl+V windowClass=Mousepad"));
        application_.reset();
    }
    {
        const std::filesystem::path out = file("gvim.txt");
        ASSERT_TRUE(launch({"gvim", "-f", "--clean", out.string()}, "Gvim")) << "gvim did not show a window";
        std::this_thread::sleep_for(1s);
        keys::tap("i");
        dictate();
        // No key pastes in every mode of gvim (in Insert mode Ctrl+V quotes the next key and
        // Shift+Insert types "<S-Insert>"): no key is sent, the popup shows the text, and the
        // clipboard holds it for "+p.
        EXPECT_THAT(harness().log(), HasSubstr("paste skipped because no key pastes into the window"));
        EXPECT_TRUE(harness().waitForLog("transcript popup show", 5s));
        for (const char* key : {"Escape", "quotedbl", "plus", "p", "colon", "w", "q", "Return"}) {
            keys::tap(key);
        }
        EXPECT_TRUE(waitForFile(out, dictated + "\n")) << "got: " << testing::readFile(out);
        application_.reset();
    }
    EXPECT_THAT(harness().log(), Not(HasSubstr("paste not confirmed")));
}

/// The text a browser page's text area holds: the page puts it, percent-encoded, in its title,
/// which is the window's name.
std::string textAreaOf(const std::string& window) {
    const ProcessResult name = runProcess({"xdotool", "getwindowname", window});
    const std::size_t start = name.out.find("T:");
    const std::size_t end = name.out.find(":T", start);
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    std::string decoded;
    const std::string encoded = name.out.substr(start + 2, end - start - 2);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            decoded.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(encoded[i]);
        }
    }
    return decoded;
}

// Browsers: a page whose text area reports its content in the title gets the text and the Return's
// line break, once.
TEST_F(RealApplicationsTest, BrowsersGetTheTextOnceAndOneReturn) {
    const std::filesystem::path page = file("page.html");
    testing::writeFile(page, "<!doctype html><meta charset=utf-8><title>T::T</title>"
                             "<textarea id=t autofocus style='width:90%;height:80%' oninput="
                             "\"document.title='T:'+encodeURIComponent(this.value)+':T'\"></textarea>");
    const std::string url = "file://" + page.string();
    const std::filesystem::path firefoxProfile = harness().root() / "firefox-profile";
    testing::writeFile(firefoxProfile / "user.js",
                       "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                       "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                       "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                       "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                       "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                       "user_pref(\"startup.homepage_welcome_url\", \"\");\n");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* windowClass;
    };
    const std::vector<Case> cases = {
        {"Chromium",
         {"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
          "--user-data-dir=" + (harness().root() / "chromium-profile").string(), "--app=" + url},
         "Chromium"},
        {"Firefox ESR",
         {"firefox-esr", "--new-instance", "--profile", firefoxProfile.string(), url},
         "firefox-esr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!launch(c.argv, c.windowClass)) {
            ADD_FAILURE() << c.name << " did not show a window";
            continue;
        }
        // The page is loaded and its text area has the focus.
        EXPECT_TRUE(waitUntil(
            [&] {
                return runProcess({"xdotool", "getwindowname", window_}).out.find("T::T") !=
                       std::string::npos;
            },
            30s));
        std::this_thread::sleep_for(1s);
        dictate();
        EXPECT_TRUE(waitUntil([&] { return textAreaOf(window_) == dictated + "\n"; }, 10s))
            << "got: " << textAreaOf(window_);
        application_.reset();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_THAT(harness().log(), Not(HasSubstr("paste not confirmed")));
}

// A window that never asks for the clipboard did not get the text: after Ctrl+V and one more
// try with Shift+Insert, no Return; the popup shows the text, and the log says so, not "sent".
TEST_F(RealApplicationsTest, AWindowThatNeverAsksForTheTextIsReportedNotPasted) {
    const std::filesystem::path report = file("deaf.txt");
    ASSERT_TRUE(
        launch({testWindowProgram(), "--class", "SorvaneDeaf", "--report", report.string(), "--paste", "no"},
               "SorvaneDeaf"));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(report.string() + ".window"); }, 10s));
    dictate();
    EXPECT_THAT(harness().log(), HasSubstr("paste not confirmed; currentApp="));
    EXPECT_TRUE(harness().waitForLog("transcript popup show", 5s));
    EXPECT_THAT(harness().log(),
                HasSubstr("paste shortcut=Shift+Insert windowClass=SorvaneDeaf reason=retry"));
    EXPECT_EQ(testing::readFile(report.string() + ".keys"), "key Ctrl+V\nkey Shift+Insert\n") << "no Return";
}

} // namespace
} // namespace sorvane::test
