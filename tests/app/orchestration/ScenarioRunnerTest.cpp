// The scenario runner's script handling (the stories themselves are in scenarios/).
#include "ScenarioRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace sorvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What one script run leaves behind. Each test passes a script as text to run(), which feeds it to
// the scenario runner through string streams, then checks the status, the printed events and the
// error text separately. Status 0 means the script ran through and 2 that a line was rejected.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(const std::string& script) {
    std::istringstream in(script);
    std::ostringstream out;
    std::ostringstream err;
    const int status = scenario::runScenario(in, out, err);
    return {status, out.str(), err.str()};
}

// Messages are matched as substrings, so text around them may vary, but the line number and the
// reason may not.
TEST(ScenarioRunner, RejectsABadLineWithStatus2NamingIt) {
    struct Case {
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        {"at 1\nfly away\n", "line 2: unknown command 'fly': fly away"},
        {"# comment\n\nat one\n", "line 3: expected a time in seconds, got 'one'"},
        {"at 2\nat 1\n", "line 2: time goes backwards"},
        {"level 1.5\n", "line 1: expected a level from 0 to 1"},
        {"element maybe\n", "line 1: expected 'yes' or 'no', got 'maybe'"},
        {"audio 1.0 -20\n", "line 1: expected a peak level in dBFS"},
        {"media-result paused 1\n", "line 1: expected 'none', 'muted' or 'already-muted'"},
        {"transcribe-status 5xx\n", "line 1: expected an HTTP status code"},
        {"key-delay -1\n", "line 1: expected a duration in seconds, got '-1'"},
        {"toggle\n", "line 1: expected a source tag"},
        {"menu now\n", "line 1: takes no argument"},
        {"at 1\nend please\n", "line 2: takes no argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const Outcome o = run(c.script);
        EXPECT_EQ(o.status, 2);
        EXPECT_THAT(o.err, HasSubstr(c.message));
    }
}

TEST(ScenarioRunner, PrintsEachEventWithItsVirtualTimeAndStopsAtEnd) {
    // The last line is not a known command and would give status 2 if it were read, so status 0
    // proves that "end" stops the reading.
    const Outcome o = run("# launch at the first 'at'\n"
                          "at 1.5   # a comment after a command\n"
                          "menu\n"
                          "end\n"
                          "this line is never read\n");
    EXPECT_EQ(o.status, 0) << o.err;
    // The application launched at time 0, when the first timed line was reached.
    EXPECT_THAT(o.out, StartsWith("0.000 log app launched\n0.000 status 🎙\n"));
    EXPECT_THAT(
        o.out, HasSubstr("1.500 log toggle source=menu isRecording=false isStarting=false convMode=false\n"));
    EXPECT_THAT(o.out, HasSubstr("1.500 overlay recording\n"));
    EXPECT_TRUE(o.err.empty());
}

TEST(ScenarioRunner, SettingsBeforeTheFirstTimedLineConfigureTheLaunch) {
    // The order matters: "trusted no" must take effect before "at 0" launches the application,
    // since the missing trust is reported during the launch itself.
    const Outcome o = run("trusted no\nat 0\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out,
                HasSubstr("0.000 log accessibility not trusted; requesting prompt\n0.000 overlay failed\n"));
}

TEST(ScenarioRunner, NeverPrintsTheKey) {
    const Outcome o = run("at 1\nmenu\nat 2\nmenu\nat 5\nend\n");
    EXPECT_EQ(o.status, 0) << o.err;
    // The paste shows that the run got through recording and transcription. Without this check, a
    // script that stopped early would also print no key and the next check would mean little.
    EXPECT_THAT(o.out, HasSubstr("paste こんにちは pasteThenEnter"));
    EXPECT_THAT(o.out, Not(HasSubstr("gsk_")));
}

TEST(ScenarioRunner, EveryOutputLineBeginsWithTheVirtualTimeInThreeDecimals) {
    // This script has no "end": running out of lines also finishes with status 0.
    const Outcome o = run("at 1\nmenu\nat 2\nmenu\nat 5\n");
    EXPECT_EQ(o.status, 0) << o.err;
    for (std::size_t start = 0; start < o.out.size();) {
        const std::size_t end = o.out.find('\n', start);
        // A last line without a newline must stop the test here. Otherwise end would be npos, end
        // + 1 would wrap round to 0 and the loop would start over without end.
        ASSERT_NE(end, std::string::npos);
        // MatchesRegex has to match the whole line, so the time must stand at its very beginning,
        // followed by a space and the event, as in "1.500 overlay recording".
        EXPECT_THAT(o.out.substr(start, end - start), ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9][0-9] .*"));
        start = end + 1;
    }
}

TEST(ScenarioRunner, HelpDescribesEveryCommandAndEveryEvent) {
    const std::string help = scenario::helpText();
    // The list is kept by hand and holds script commands first, up to "end", then the printed
    // events. A new command or event is covered only once it is added here.
    for (const char* word : {"at T",
                             "toggle TAG",
                             "menu",
                             "frontmost ID NAME",
                             "element yes|no",
                             "level X",
                             "recorder-fail MESSAGE",
                             "audio DURATION RMS PEAK",
                             "analyze-fail MESSAGE",
                             "key present|absent",
                             "key-delay SECONDS",
                             "trusted yes|no",
                             "transcript TEXT",
                             "transcribe-status CODE",
                             "transcribe-delay SECONDS",
                             "media on|off",
                             "media-result KIND SECONDS",
                             "end",
                             "log MESSAGE",
                             "overlay STATE",
                             "overlay hide",
                             "glow on|off",
                             "status TITLE",
                             "clipboard TEXT",
                             "paste TEXT MODE",
                             "popup show TEXT SECONDS",
                             "popup dismiss",
                             "enter-hotkey on|off",
                             "delete FILE-NAME",
                             "unmute"}) {
        EXPECT_THAT(help, HasSubstr(word));
    }
}

} // namespace
} // namespace sorvane::testing
