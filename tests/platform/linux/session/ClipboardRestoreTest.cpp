// The clipboard given back after a dictation (restore-clipboard=true), end to end on the test
// display: what was copied before — a text, an image, a file list — is on the clipboard again,
// byte for byte in every format, once the text is in the window (a Qt window, GTK's mousepad and
// xterm); a copy made right after the paste is kept; a window that reads the text twice gets it
// both times; a request another program makes in the window's name confirms nothing. The tray
// application and each program start once.

#include "DesktopTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>
#include <xcb/xcb.h>

namespace sorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string dictated = TrayHarness::cleanedTranscript;

/// `xclip -o` of the CLIPBOARD as `target`: what any program pasting it gets.
std::string clipboardAs(const std::string& target) {
    return runProcess({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", target}).out;
}

/// Every format the CLIPBOARD offers now with its bytes, the selection's own targets left out.
std::map<std::string, std::string> clipboardContents() {
    std::map<std::string, std::string> contents;
    for (const std::string& target : testing::splitLines(clipboardAs("TARGETS"))) {
        static const std::vector<std::string> meta = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"};
        if (!target.empty() && std::find(meta.begin(), meta.end(), target) == meta.end()) {
            contents[target] = clipboardAs(target);
        }
    }
    return contents;
}

std::string randomBytes(std::size_t size) {
    std::mt19937 generator(11);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

/// Another X client that keeps asking for the CLIPBOARD's text in `window`'s name (X tells the
/// owner nothing of who asked), as a program forging the window's paste would, and never reads
/// the answers.
class ForgedRequestor {
public:
    explicit ForgedRequestor(xcb_window_t window) : window_(window) {
        thread_ = std::thread([this] {
            xcb_connection_t* c = xcb_connect(nullptr, nullptr);
            const auto atom = [c](const char* name) {
                auto* reply = xcb_intern_atom_reply(
                    c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
                const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
                std::free(reply);
                return value;
            };
            const xcb_atom_t clipboard = atom("CLIPBOARD");
            const xcb_atom_t utf8 = atom("UTF8_STRING");
            const xcb_atom_t property = atom("SORVANE_FORGED");
            while (!stop_) {
                xcb_convert_selection(c, window_, clipboard, utf8, property, XCB_CURRENT_TIME);
                xcb_flush(c);
                std::this_thread::sleep_for(5ms);
            }
            xcb_disconnect(c);
        });
    }
    ~ForgedRequestor() {
        stop_ = true;
        thread_.join();
    }

private:
    xcb_window_t window_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ClipboardRestoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness_ = new TrayHarness();
        // A window of class SorvaneNoReturn gets its pastes without Return: the restore then
        // follows the read closely.
        testing::writeFile(harness_->root() / "config" / "Sorvane" / "settings.ini",
                           "restore-clipboard=true\nno-return-window-classes=SorvaneNoReturn\n");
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
    }

    static TrayHarness& harness() { return *harness_; }

    /// Another program's copy of `formats` (target, bytes): xclip for one format, a Qt window
    /// for several (it stays open, behind the next active window, until the next copy).
    void copyElsewhere(const std::vector<std::pair<std::string, std::string>>& formats) {
        owner_.reset();
        if (formats.size() == 1) {
            const std::filesystem::path file = harness().root() / "copied";
            testing::writeFile(file, formats[0].second);
            ASSERT_EQ(runProcess({"/bin/sh", "-c",
                                  "exec xclip -selection clipboard -t '" + formats[0].first + "' -i '" +
                                      file.string() + "' >/dev/null 2>&1"})
                          .exitCode,
                      0);
        } else {
            std::vector<std::string> arguments;
            int index = 0;
            for (const auto& [target, bytes] : formats) {
                const std::filesystem::path file = harness().root() / ("copied-" + std::to_string(index++));
                testing::writeFile(file, bytes);
                arguments.insert(arguments.end(), {"--clipboard-file", target + "=" + file.string()});
            }
            owner_ = harness().openWindow("SorvaneCopier", "copier", arguments);
        }
        // The copy is there once every format reads back.
        ASSERT_TRUE(waitUntil(
            [&] {
                return std::all_of(formats.begin(), formats.end(), [](const auto& format) {
                    return clipboardAs(format.first) == format.second;
                });
            },
            10s))
            << "the copy did not reach the clipboard";
    }

    /// Ctrl+Shift+Space, the speech, Ctrl+Shift+Space; returns once the paste was handled and
    /// what came of the clipboard is in the log.
    void dictate() {
        const std::size_t ended = clipboardOutcomes();
        keys::tap("ctrl+shift+space");
        ASSERT_TRUE(harness().waitForLog("startRecording ok", 10s, ++recordings_)) << harness().log();
        {
            SpeechPlayback speech;
            speech.finish();
        }
        keys::tap("ctrl+shift+space");
        ASSERT_TRUE(waitUntil([&] { return clipboardOutcomes() > ended; }, 25s)) << harness().log();
    }

    static std::size_t clipboardOutcomes() {
        return harness().countInLog("clipboard restored") + harness().countInLog("clipboard not restored") +
               harness().countInLog("clipboard cleared") + harness().countInLog("clipboard not saved");
    }

    static void activate(const std::string& window) {
        runProcess({"xdotool", "windowactivate", "--sync", window});
        ASSERT_TRUE(waitUntil(
            [&] {
                const ProcessResult active = runProcess({"xdotool", "getactivewindow"});
                return active.exitCode == 0 && active.out.substr(0, active.out.find('\n')) == window;
            },
            10s));
    }

    /// Starts `argv` and returns its window once one of `windowClass` shows (empty: none came).
    std::string launch(const std::vector<std::string>& argv, const std::string& windowClass) {
        programs_.push_back(std::make_unique<ChildProcess>(
            argv, ChildProcess::EnvironmentChanges{{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}));
        std::string window;
        waitUntil(
            [&] {
                const auto found = testing::splitLines(
                    runProcess({"xdotool", "search", "--onlyvisible", "--class", windowClass}).out);
                window = found.empty() ? "" : found.front();
                return !window.empty();
            },
            30s);
        return window;
    }

    std::unique_ptr<TestWindow> owner_;
    std::vector<std::unique_ptr<ChildProcess>> programs_;

private:
    static inline TrayHarness* harness_ = nullptr;
    static inline std::size_t recordings_ = 0;
};

TEST_F(ClipboardRestoreTest, WhatWasCopiedBeforeIsBackByteExactAfterTheDictationInEachProgram) {
    struct Copy {
        const char* name;
        std::vector<std::pair<std::string, std::string>> formats;
    };
    const std::vector<Copy> copies = {
        {"a text", {{"UTF8_STRING", "前にコピーした文 café\n"}}},
        // Larger than one piece both ways: read from xclip and offered back through INCR.
        {"an image", {{"image/png", "\x89PNG\r\n\x1a\n" + randomBytes(1536 * 1024)}}},
        {"a file list",
         {{"text/uri-list", "file:///tmp/%E5%86%99%E7%9C%9F.png\r\nfile:///tmp/notes.txt\r\n"},
          {"x-special/gnome-copied-files",
           "copy\nfile:///tmp/%E5%86%99%E7%9C%9F.png\nfile:///tmp/notes.txt"}}},
    };

    struct Program {
        const char* name;
        std::string window;
        /// What the program holds now.
        std::function<std::string()> text;
        /// What follows each dictation: the Return's line break, none in a terminal.
        std::string lineEnd = "\n";
    };
    std::vector<Program> programs;
    auto qtWindow = harness().openWindow("SorvaneEditor");
    programs.push_back({"a Qt window", "", [&] { return qtWindow->text(); }});
    programs.back().window =
        testing::splitLines(
            runProcess({"xdotool", "search", "--onlyvisible", "--class", "SorvaneEditor"}).out)
            .front();
    const std::filesystem::path terminalFile = harness().root() / "xterm.txt";
    // Raw, so that the text reaches the file without the Return a terminal does not get.
    programs.push_back(
        {"xterm",
         launch({"xterm", "-e", "sh", "-c", "stty raw -echo; cat > '" + terminalFile.string() + "'"},
                "XTerm"),
         [&] { return testing::readFile(terminalFile); }, ""});
    const std::filesystem::path editorFile = harness().root() / "mousepad.txt";
    testing::writeFile(editorFile, "");
    programs.push_back(
        {"GTK's mousepad", launch({"mousepad", "--disable-server", editorFile.string()}, "Mousepad"), [&] {
             keys::tap("ctrl+s");
             std::this_thread::sleep_for(300ms);
             return testing::readFile(editorFile);
         }});
    std::this_thread::sleep_for(1s); // the programs settle (xterm's shell, mousepad's buffer)

    for (const Program& program : programs) {
        ASSERT_FALSE(program.window.empty()) << program.name << " did not show";
        std::string expected;
        for (const Copy& copy : copies) {
            SCOPED_TRACE(std::string(program.name) + ", " + copy.name);
            copyElsewhere(copy.formats);
            const std::map<std::string, std::string> before = clipboardContents();
            activate(program.window);
            const std::size_t restored = harness().countInLog("clipboard restored");
            dictate();
            expected += dictated + program.lineEnd;
            EXPECT_TRUE(waitUntil([&] { return program.text() == expected; }, 10s))
                << "got: " << program.text();
            ASSERT_EQ(harness().countInLog("clipboard restored"), restored + 1) << harness().log();
            const std::map<std::string, std::string> after = clipboardContents();
            EXPECT_EQ(after.size(), before.size());
            for (const auto& [target, bytes] : before) {
                const auto back = after.find(target);
                ASSERT_NE(back, after.end()) << target << " is missing";
                EXPECT_TRUE(back->second == bytes) << target << " differs";
            }
        }
    }
    EXPECT_THAT(harness().log(), Not(HasSubstr("paste not confirmed")));
}

// The user copies right after the paste, before the clipboard could be given back: that copy
// stays. And a window that reads the text twice in a row (here without Return, so the restore
// follows the read closely) gets the dictated text both times.
TEST_F(ClipboardRestoreTest, ACopyMadeRightAfterThePasteStaysAndASecondReadStillGetsTheText) {
    {
        copyElsewhere({{"UTF8_STRING", "前"}});
        auto window =
            harness().openWindow("SorvaneEditor", "copying", {"--copy-after-paste", "ユーザーのコピー"});
        const std::size_t kept = harness().countInLog("clipboard not restored: another program owns it");
        dictate();
        EXPECT_TRUE(window->waitForText(dictated + "\n")) << window->text();
        EXPECT_EQ(harness().countInLog("clipboard not restored: another program owns it"), kept + 1);
        EXPECT_EQ(clipboardAs("UTF8_STRING"), "ユーザーのコピー");
    }
    {
        copyElsewhere({{"UTF8_STRING", "前"}});
        auto window = harness().openWindow("SorvaneNoReturn", "twice", {"--paste", "twice"});
        dictate();
        EXPECT_TRUE(window->waitForText(dictated + dictated)) << window->text();
        EXPECT_TRUE(harness().waitForLog("paste enter skipped for a listed window class=SorvaneNoReturn"));
        EXPECT_EQ(clipboardAs("UTF8_STRING"), "前");
    }
}

// Another program asks for the text again and again in the name of a window that takes no paste,
// before the chord and after it, and never reads the answers: the window is not taken to have
// pasted, so no Return follows, and the text stays on the clipboard instead of the previous one.
TEST_F(ClipboardRestoreTest, RequestsForgedInTheWindowsNameConfirmNothing) {
    copyElsewhere({{"UTF8_STRING", "前"}});
    auto window = harness().openWindow("SorvaneForgedFor", "forged", {"--paste", "no"});
    const std::vector<std::string> found = testing::splitLines(
        runProcess({"xdotool", "search", "--onlyvisible", "--class", "SorvaneForgedFor"}).out);
    ASSERT_FALSE(found.empty());
    const auto target = static_cast<xcb_window_t>(std::stoul(found.front()));
    const std::size_t unconfirmed = harness().countInLog("clipboard not restored: paste not confirmed");
    {
        const ForgedRequestor forger(target);
        dictate();
    }
    EXPECT_EQ(harness().countInLog("clipboard not restored: paste not confirmed"), unconfirmed + 1);
    EXPECT_THAT(window->keys(), Not(::testing::Contains("Return")));
    EXPECT_EQ(clipboardAs("UTF8_STRING"), dictated) << "the text stays for a paste by hand";
    // The forged requests were answered, in the window's name: they are what was not counted.
    // The window may have pasted for all Sorvane can tell: no second chord either.
    EXPECT_THAT(harness().log(),
                HasSubstr("paste unconfirmed: the text was asked for in the window's name but never taken"));
    EXPECT_EQ(window->keys(), std::vector<std::string>{"Ctrl+V"});
}

} // namespace
} // namespace sorvane::test
