// Dictation into real programs from Debian, on the test display with real key events and the
// local server: the text must arrive exactly once, followed by one Return (none in terminals, and
// nothing a shell would run, whatever the server answers), in terminals whose
// paste keys differ (and one whose class no list knows), in editors where Ctrl+V does something
// else, in an office document and in browsers; with a clipboard manager asking first; and with a
// Japanese input method (fcitx5 and ibus, with mozc) idle or holding an open composition. Each
// program is read back through itself: a terminal runs `cat > FILE`, an editor saves its buffer, a
// page reports its text area. The tray application is started once for the whole suite.

#include "DesktopTestSupport.h"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RealApplicationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        recordings_ = 0; // a new tray application for each repetition (--gtest_repeat)
        harness_ = new TrayHarness();
        if (!harness_->start()) {
            ADD_FAILURE() << "the tray application did not start: " << harness_->log();
        }
    }
    static void TearDownTestSuite() {
        // GNOME Terminal's server outlives its windows and watches the clipboard: it would ask
        // every later owner of the test display's clipboard for its formats.
        runProcess({"gdbus", "call", "--session", "--dest", "org.gnome.Terminal", "--object-path",
                    "/org/gnome/Terminal", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"});
        if (harness_->process() != nullptr && harness_->process()->isRunning()) {
            harness_->stop();
        }
        delete harness_;
        harness_ = nullptr;
    }

    void SetUp() override { unconfirmedBefore_ = harness().countInLog("paste not confirmed"); }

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
    /// A window of a program still running (GNOME Terminal's server outlives its client) is not
    /// taken for the new one.
    bool launch(const std::vector<std::string>& argv, const std::string& windowClass) {
        if (runProcess({"sh", "-c", "command -v " + argv.front()}).exitCode != 0) {
            return false;
        }
        const auto windows = [&] {
            return testing::splitLines(
                runProcess({"xdotool", "search", "--onlyvisible", "--class", windowClass}).out);
        };
        const std::vector<std::string> before = windows();
        application_ = std::make_unique<ChildProcess>(
            argv, ChildProcess::EnvironmentChanges{{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        const auto found = [&] {
            for (const std::string& window : windows()) {
                if (!window.empty() && std::find(before.begin(), before.end(), window) == before.end()) {
                    window_ = window;
                    return true;
                }
            }
            return false;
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

    /// Waits until a process whose command line holds `fragment` runs: a terminal has started the
    /// shell that reads what it is sent.
    static bool waitForProcess(const std::string& fragment) {
        return waitUntil([&] { return runProcess({"pgrep", "-f", "--", fragment}).exitCode == 0; }, 30s);
    }

    /// Waits until the page of writeTextAreaPage is loaded and its text area has the focus; when
    /// the page loaded before its window was active, a click on the text area gives it the focus.
    bool textAreaHasTheFocus() const {
        const auto focused = [&] {
            return runProcess({"xdotool", "getwindowname", window_}).out.find("T:") != std::string::npos;
        };
        if (waitUntil(focused, 30s)) {
            return true;
        }
        runProcess({"xdotool", "mousemove", "--window", window_, "100", "100", "click", "1"});
        return waitUntil(focused, 10s);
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
    /// With `arrived` (whether the text is in the program now), the time from the stop key to the
    /// text is printed under `name` (a figure for the record, not a check).
    /// `f19`: stopped with F19 instead (the key that stops without Return).
    void dictate(const std::string& name = {}, const std::function<bool()>& arrived = {}, bool f19 = false) {
        const std::size_t done = harness().countInLog("paste command sent") +
                                 harness().countInLog("paste not confirmed") +
                                 harness().countInLog("paste skipped because");
        keys::tap("ctrl+shift+space");
        ASSERT_TRUE(harness().waitForLog("startRecording ok", 10s, ++recordings_)) << harness().log();
        {
            SpeechPlayback speech;
            speech.finish();
        }
        if (f19) {
            keys::tapKeycode(197);
        } else {
            keys::tap("ctrl+shift+space");
        }
        const auto stopped = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> landed;
        const auto look = [&] {
            if (arrived && !landed && arrived()) {
                landed = std::chrono::steady_clock::now();
            }
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                look();
                return harness().countInLog("paste command sent") +
                           harness().countInLog("paste not confirmed") +
                           harness().countInLog("paste skipped because") >
                       done;
            },
            20s))
            << harness().log();
        if (arrived && waitUntil(
                           [&] {
                               look();
                               return landed.has_value();
                           },
                           10s)) {
            std::cerr << "[ stop to text ] " << name << " "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(*landed - stopped).count()
                      << " ms\n";
        }
    }

    /// Waits until `file` holds exactly `expected`.
    static bool waitForFile(const std::filesystem::path& file, const std::string& expected) {
        return waitUntil([&] { return testing::readFile(file) == expected; }, 10s);
    }

    std::filesystem::path file(const std::string& name) const { return harness().root() / name; }

    std::unique_ptr<ChildProcess> application_;
    std::string window_;
    /// Pastes reported not confirmed before this test (the tray application serves every test).
    std::size_t unconfirmedBefore_ = 0;

private:
    static inline TrayHarness* harness_ = nullptr;
    static inline std::size_t recordings_ = 0;
};

const std::string dictated = std::string(TrayHarness::cleanedTranscript);

// Terminals: the text arrives once, and no Return follows: a dictated sentence pressed into a
// shell with Return runs as a command. A terminal reading raw (`stty raw; cat > FILE`) gets every
// byte as it comes, so a Return would show as "\r". Their paste keys differ: Ctrl+Shift+V
// (gnome-terminal), Shift+Insert (xterm, mlterm), and a class no list knows, found by the
// pseudo-terminal its process holds.
TEST_F(RealApplicationsTest, TerminalsGetTheTextOnceAndNoReturn) {
    struct Case {
        const char* name;
        std::vector<std::string> argv; // the program, before the shell it runs
        const char* windowClass;
        const char* chord;
    };
    const std::filesystem::path out = file("terminal.txt");
    const std::string cat = "stty raw -echo; cat > '" + out.string() + "'";
    const std::vector<Case> cases = {
        {"xterm", {"xterm", "-e"}, "XTerm", "paste shortcut=Shift+Insert windowClass=XTerm"},
        {"xterm with a class of its own",
         {"xterm", "-class", "MyTerm", "-e"},
         "MyTerm",
         "paste shortcut=Shift+Insert windowClass=MyTerm reason=pseudo-terminal"},
        {"mlterm", {"mlterm", "-e"}, "mlterm", "paste shortcut=Shift+Insert windowClass=mlterm"},
        {"gnome-terminal",
         {"gnome-terminal", "--wait", "--"},
         "Gnome-terminal",
         "paste shortcut=Ctrl+Shift+V windowClass=Gnome-terminal"},
        {"xfce4-terminal",
         {"xfce4-terminal", "--disable-server", "-x"},
         "Xfce4-terminal",
         "paste shortcut=Ctrl+Shift+V windowClass=Xfce4-terminal"},
        {"Konsole",
         {"konsole", "--nofork", "-e"},
         "konsole",
         "paste shortcut=Ctrl+Shift+V windowClass=konsole"},
        {"kitty", {"kitty"}, "kitty", "paste shortcut=Ctrl+Shift+V windowClass=kitty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out);
        std::vector<std::string> argv = c.argv;
        argv.insert(argv.end(), {"sh", "-c", cat});
        if (!launch(argv, c.windowClass)) {
            ADD_FAILURE() << c.name << " did not show a window";
            continue;
        }
        EXPECT_TRUE(waitForProcess(out.string()));
        std::this_thread::sleep_for(500ms); // the shell is ready to read
        const std::size_t withheld = harness().countInLog("paste enter skipped for a terminal");
        dictate(c.name, [&] { return testing::readFile(out) == dictated; });
        EXPECT_TRUE(waitForFile(out, dictated)) << "got: " << testing::readFile(out);
        std::this_thread::sleep_for(700ms); // longer than the pause before a Return
        EXPECT_EQ(testing::readFile(out), dictated) << "no Return";
        EXPECT_EQ(
            harness().countInLog("paste enter skipped for a terminal class=" + std::string(c.windowClass)),
            1u);
        EXPECT_EQ(harness().countInLog("paste enter skipped for a terminal"), withheld + 1);
        EXPECT_THAT(harness().log(), HasSubstr(c.chord));
        application_.reset();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(harness().countInLog("paste not confirmed"), unconfirmedBefore_);
    // Each terminal takes its first chord (GNOME Terminal too: it enables its paste action only
    // once it has asked for the new clipboard's formats, which the paste waits for).
    for (const char* windowClass :
         {"XTerm", "MyTerm", "mlterm", "Gnome-terminal", "Xfce4-terminal", "konsole", "kitty"}) {
        EXPECT_THAT(harness().log(),
                    Not(HasSubstr(std::string("windowClass=") + windowClass + " reason=retry")));
    }
}

// With return-in-terminals=true (a chat program in a terminal), the terminal gets its Return:
// `cat > FILE` reading lines ends the line.
TEST_F(RealApplicationsTest, ATerminalGetsItsReturnWhenTheSettingAsks) {
    const std::filesystem::path settings = harness().root() / "config" / "Sorvane" / "settings.ini";
    testing::writeFile(settings, "return-in-terminals=true\n");
    const std::filesystem::path out = file("terminal-return.txt");
    ASSERT_TRUE(launch({"xterm", "-e", "sh", "-c", "cat > '" + out.string() + "'"}, "XTerm"));
    EXPECT_TRUE(waitForProcess(out.string()));
    std::this_thread::sleep_for(500ms);
    dictate("xterm with Return", [&] { return testing::readFile(out) == dictated + "\n"; });
    EXPECT_TRUE(waitForFile(out, dictated + "\n")) << "got: " << testing::readFile(out);
    application_.reset();
    std::filesystem::remove(settings);
}

// Whatever the server answers, a shell runs nothing of it: line breaks of every kind become
// spaces, an escape sequence that would end bracketed paste early is removed, and so are the
// other controls, with the normal stop and with F19 (no Return). dash in xterm reads its line
// as it is typed (no bracketed paste); bash in GNOME Terminal (VTE) has bracketed paste on. The
// test types "echo " before the dictation and " > FILE" and Return after it: FILE then holds the
// one line the shell had, and no file the dictated commands would make exists.
TEST_F(RealApplicationsTest, AShellRunsNothingOfWhatTheServerAnswers) {
    struct Shell {
        const char* name;
        std::vector<std::string> argv; // the terminal, before the shell command
        const char* windowClass;
        const char* shell;
    };
    struct Answer {
        const char* what;
        std::string transcript;
        std::string line; // what the shell's line held
    };
    const std::filesystem::path folder = file("shell");
    std::filesystem::create_directories(folder);
    const std::vector<Shell> shells = {
        {"xterm with dash", {"xterm", "-e"}, "XTerm", "dash -i"},
        {"GNOME Terminal with bash",
         {"gnome-terminal", "--wait", "--"},
         "Gnome-terminal",
         "bash --norc --noprofile -i"},
    };
    const std::vector<Answer> answers = {
        {"a line break", "touch first\ntouch second", "touch first touch second"},
        {"the end of bracketed paste", "touch mark\x1b[201~\ntouch after", "touch mark touch after"},
        {"other line breaks and controls",
         "touch cr\rtouch ls\u2028touch nel\u0085\vtouch vt\x1b]0;owned\x07 x\x7f\u202ey\u200bz\u009b2J",
         "touch cr touch ls touch nel touch vt xyz"},
    };
    for (const Shell& shell : shells) {
        for (const bool f19 : {false, true}) {
            for (const Answer& answer : answers) {
                SCOPED_TRACE(std::string(shell.name) + ", " + answer.what +
                             (f19 ? ", F19" : ", Ctrl+Shift+Space"));
                std::filesystem::remove_all(folder);
                std::filesystem::create_directories(folder);
                std::vector<std::string> argv = shell.argv;
                argv.insert(argv.end(), {"sh", "-c", "cd '" + folder.string() + "' && exec " + shell.shell});
                if (!launch(argv, shell.windowClass)) {
                    ADD_FAILURE() << shell.name << " did not show a window";
                    continue;
                }
                EXPECT_TRUE(waitForProcess(shell.shell));
                std::this_thread::sleep_for(700ms); // the prompt is there
                runProcess({"xdotool", "type", "--delay", "20", "echo "});
                harness().groq().enqueueResponse(testing::ScriptedResponse::transcription(answer.transcript));
                dictate(answer.what, {}, f19);
                std::this_thread::sleep_for(700ms); // a Return would have come by now
                runProcess({"xdotool", "type", "--delay", "20", " > line.txt"});
                keys::tap("Return");
                const std::filesystem::path line = folder / "line.txt";
                EXPECT_TRUE(waitForFile(line, answer.line + "\n")) << "got: " << testing::readFile(line);
                std::vector<std::string> made;
                for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                    if (entry.path().filename() != "line.txt") {
                        made.push_back(entry.path().filename().string());
                    }
                }
                EXPECT_THAT(made, ::testing::IsEmpty()) << "the shell ran a dictated command";
                application_.reset();
                std::this_thread::sleep_for(300ms);
            }
        }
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
    EXPECT_EQ(harness().countInLog("paste not confirmed"), unconfirmedBefore_);
}

/// The CLIPBOARD's text now, as any program would read it.
std::string clipboardText() {
    return runProcess({"xclip", "-o", "-selection", "clipboard"}).out;
}

// LibreOffice Writer: the text and the Return's new paragraph, once; read back by copying the
// whole document.
TEST_F(RealApplicationsTest, AnOfficeDocumentGetsTheTextOnceAndOneReturn) {
    const std::filesystem::path profile = harness().root() / "libreoffice-profile";
    testing::writeFile(
        profile / "user" / "registrymodifications.xcu",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
        "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
        "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"ShowTipOfTheDay\" "
        "oor:op=\"fuse\"><value>false</value></prop></item>\n"
        "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" "
        "oor:op=\"fuse\"><value>false</value></prop></item>\n"
        "<item oor:path=\"/org.openoffice.Setup/Office\"><prop oor:name=\"ooSetupInstCompleted\" "
        "oor:op=\"fuse\"><value>true</value></prop></item>\n"
        "</oor:items>\n");
    ASSERT_TRUE(launch({"soffice", "--writer", "--norestore", "--nologo",
                        "-env:UserInstallation=file://" + profile.string()},
                       "libreoffice-writer"))
        << "LibreOffice Writer did not show a window";
    std::this_thread::sleep_for(2s); // the document has the focus
    dictate();
    EXPECT_THAT(harness().log(), HasSubstr("paste shortcut=Ctrl+V windowClass=libreoffice-writer"));
    keys::tap("ctrl+a");
    keys::tap("ctrl+c");
    std::string copied;
    EXPECT_TRUE(waitUntil(
        [&] {
            copied = clipboardText();
            return copied == dictated + "\n";
        },
        10s))
        << "got: " << copied;
    // soffice.bin, started by the soffice script, holds the script's output open: it goes first.
    runProcess({"pkill", "-f", "--", "-env:UserInstallation=file://" + profile.string()});
    application_.reset();
}

// A clipboard manager asks every new owner for the text at once. Its request is not the window's:
// a window that takes the text is confirmed by its own request, and one that never asks is still
// reported not pasted.
TEST_F(RealApplicationsTest, AClipboardManagerAskingFirstIsNotTakenForTheWindow) {
    ChildProcess manager({"parcellite", "-n"});
    ASSERT_TRUE(waitUntil([] { return runProcess({"pgrep", "-x", "parcellite"}).exitCode == 0; }, 10s));
    std::this_thread::sleep_for(1s);
    {
        const std::size_t taken = harness().countInLog("paste taken");
        std::unique_ptr<TestWindow> window = harness().openWindow("SorvaneManaged");
        window->activate();
        dictate();
        EXPECT_TRUE(window->waitForText(dictated + "\n")) << "got: " << window->text();
        EXPECT_EQ(harness().countInLog("paste taken"), taken + 1);
    }
    {
        const std::size_t unconfirmed = harness().countInLog("paste not confirmed");
        const std::filesystem::path report = file("managed-deaf.txt");
        ASSERT_TRUE(launch({testWindowProgram(), "--class", "SorvaneManagedDeaf", "--report", report.string(),
                            "--paste", "no"},
                           "SorvaneManagedDeaf"));
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(report.string() + ".window"); }, 10s));
        dictate();
        EXPECT_EQ(harness().countInLog("paste not confirmed"), unconfirmed + 1);
        EXPECT_EQ(testing::readFile(report.string() + ".keys"), "key Ctrl+V\nkey Shift+Insert\n")
            << "no Return";
        application_.reset();
    }
}

/// How often `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

/// A page whose text area reports its content, percent-encoded, in the title ("T:…:T"), which is
/// the window's name. The title is "W" until the text area has the focus.
void writeTextAreaPage(const std::filesystem::path& page) {
    testing::writeFile(page, "<!doctype html><meta charset=utf-8><title>W</title>"
                             "<textarea id=t autofocus style='width:90%;height:80%' onfocus="
                             "\"document.title='T:'+encodeURIComponent(this.value)+':T'\" oninput="
                             "\"document.title='T:'+encodeURIComponent(this.value)+':T'\"></textarea>");
}

/// Preferences that keep Firefox's first-run pages and questions away from a fresh profile.
void writeFirefoxPreferences(const std::filesystem::path& profile) {
    testing::writeFile(profile / "user.js",
                       "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                       "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                       "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                       "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                       "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                       "user_pref(\"startup.homepage_welcome_url\", \"\");\n");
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
    writeTextAreaPage(page);
    const std::string url = "file://" + page.string();
    const std::filesystem::path firefoxProfile = harness().root() / "firefox-profile";
    writeFirefoxPreferences(firefoxProfile);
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
        EXPECT_TRUE(textAreaHasTheFocus());
        std::this_thread::sleep_for(1s);
        dictate(c.name, [&] { return textAreaOf(window_) == dictated + "\n"; });
        EXPECT_TRUE(waitUntil([&] { return textAreaOf(window_) == dictated + "\n"; }, 10s))
            << "got: " << textAreaOf(window_);
        application_.reset();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(harness().countInLog("paste not confirmed"), unconfirmedBefore_);
}

/// A Japanese input method, mozc under fcitx5 or ibus
/// (tests/support/input-method/sorvane-test-input-method), on in every new window of the programs
/// started through `command`, for as long as the object lives.
class InputMethod {
public:
    explicit InputMethod(const std::string& framework) {
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            testInputMethodProgram(), (folder_.path() / "input-method").string(), framework});
        if (!process_->waitForFile(folder_.path() / "input-method" / "run", 60s)) {
            throw std::runtime_error(framework + " did not start: " + process_->stderrSoFar());
        }
        home_ = std::filesystem::read_symlink(folder_.path() / "input-method" / "home");
    }
    ~InputMethod() {
        process_->sendSignal(SIGTERM);
        if (!process_->waitFor(15s)) {
            process_->sendSignal(SIGKILL);
            process_->wait();
        }
    }
    InputMethod(const InputMethod&) = delete;
    InputMethod& operator=(const InputMethod&) = delete;

    /// `argv` run as the input method's user, in its session.
    std::vector<std::string> command(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), (folder_.path() / "input-method" / "run").string());
        return argv;
    }
    /// The user's home: the programs' files go there.
    const std::filesystem::path& home() const { return home_; }

private:
    TemporaryFolder folder_;
    std::unique_ptr<ChildProcess> process_;
    std::filesystem::path home_;
};

// With a Japanese input method on, idle or with a composition the user left open ("kyou", shown
// as きょう): an idle one changes nothing; with the composition open, the dictation either lands
// once after the committed composition, with its Return (none in a terminal), or is reported not pasted (no
// Return, the popup) and the composition stays for the user. The composition is never lost and the text never
// arrives twice. Read back after two more Returns (the first commits what is still open).
TEST_F(RealApplicationsTest, InputMethodsIdleOrComposingNeverLoseTheTextOrTheComposition) {
    const std::string composed = "きょう";
    for (const char* framework : {"fcitx5", "ibus"}) {
        SCOPED_TRACE(framework);
        std::unique_ptr<InputMethod> inputMethod;
        try {
            inputMethod = std::make_unique<InputMethod>(framework);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            continue;
        }
        const std::filesystem::path home = inputMethod->home();
        const std::filesystem::path terminalFile = home / "terminal.txt";
        const std::filesystem::path editorFile = home / "editor.txt";
        const std::filesystem::path page = home / "page.html";
        writeTextAreaPage(page);
        writeFirefoxPreferences(home / "firefox");
        runProcess({"chmod", "-R", "a+rwX", home.string()});
        // Raw mode: every byte reaches the file as it comes, not only whole lines, and Return is
        // "\r" (read back as a line end).
        const std::string cat = "stty raw -echo; cat > '" + terminalFile.string() + "'";
        enum class Reader { terminal, editor, browser };
        struct Program {
            const char* name;
            std::vector<std::string> argv;
            const char* windowClass;
            Reader reader;
        };
        const std::vector<Program> programs = {
            {"xterm", {"xterm", "-e", "sh", "-c", cat}, "XTerm", Reader::terminal},
            {"gnome-terminal",
             {"gnome-terminal", "--wait", "--", "sh", "-c", cat},
             "Gnome-terminal",
             Reader::terminal},
            {"mousepad", {"mousepad", "--disable-server", editorFile.string()}, "Mousepad", Reader::editor},
            {"Chromium",
             {"chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
              "--user-data-dir=" + (home / "chromium").string(), "--app=file://" + page.string()},
             "Chromium",
             Reader::browser},
            {"Firefox ESR",
             {"firefox-esr", "--new-instance", "--profile", (home / "firefox").string(),
              "file://" + page.string()},
             "firefox-esr",
             Reader::browser},
        };
        for (const Program& program : programs) {
            SCOPED_TRACE(program.name);
            std::filesystem::remove(terminalFile);
            testing::writeFile(editorFile, "");
            runProcess({"chmod", "a+rw", editorFile.string()});
            if (!launch(inputMethod->command(program.argv), program.windowClass)) {
                ADD_FAILURE() << program.name << " did not show a window";
                continue;
            }
            const auto read = [&] {
                switch (program.reader) {
                case Reader::terminal: {
                    std::string text = testing::readFile(terminalFile);
                    std::replace(text.begin(), text.end(), '\r', '\n');
                    return text;
                }
                case Reader::editor:
                    keys::tap("ctrl+s");
                    std::this_thread::sleep_for(300ms);
                    return testing::readFile(editorFile);
                case Reader::browser:
                    return textAreaOf(window_);
                }
                return std::string();
            };
            if (program.reader == Reader::terminal) {
                EXPECT_TRUE(waitForProcess(terminalFile.string()));
            }
            if (program.reader == Reader::browser) {
                EXPECT_TRUE(textAreaHasTheFocus());
            }
            std::this_thread::sleep_for(1s);

            // A terminal gets no Return after the text.
            const std::string lineEnd = program.reader == Reader::terminal ? "" : "\n";
            ASSERT_NO_FATAL_FAILURE(dictate());
            EXPECT_TRUE(waitUntil([&] { return read() == dictated + lineEnd; }, 10s))
                << "idle; got: " << read();

            runProcess({"xdotool", "type", "--delay", "60", "kyou"});
            std::this_thread::sleep_for(500ms);
            const std::size_t unconfirmed = harness().countInLog("paste not confirmed");
            ASSERT_NO_FATAL_FAILURE(dictate());
            const bool reported = harness().countInLog("paste not confirmed") > unconfirmed;
            keys::tap("Return");
            std::this_thread::sleep_for(300ms);
            keys::tap("Return");
            // Reported pasted: the text once more, after the committed composition. Reported not
            // pasted: the text nowhere but in the first line, the composition committed by the
            // first of the two Returns.
            const std::string pasted = dictated + lineEnd + composed + dictated + lineEnd + "\n\n";
            const std::string keptForTheUser = dictated + lineEnd + composed + "\n";
            std::string got;
            EXPECT_TRUE(waitUntil(
                [&] {
                    got = read();
                    return got == (reported ? keptForTheUser : pasted);
                },
                10s))
                << (reported ? "reported not pasted" : "reported pasted") << "; got: " << got;
            EXPECT_EQ(occurrences(got, dictated), reported ? 1u : 2u) << got;
            EXPECT_EQ(occurrences(got, composed), 1u) << "the composition is lost or doubled: " << got;
            std::cerr << "[ input method ] " << framework << " " << program.name << " composing: "
                      << (reported ? "reported not pasted, composition kept" : "pasted after the composition")
                      << "\n";
            application_.reset();
            std::this_thread::sleep_for(500ms);
        }
    }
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
