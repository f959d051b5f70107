// The one retry of a failed transcription in the running program, against the local server: a
// rate limit with a short Retry-After and a server error are tried again and pasted once; a
// rejected key is final; a server that fails twice leaves the recording in the history.

#include "DesktopTestSupport.h"
#include "app/History.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace sorvane::test {
namespace {

using sorvane::testing::ScriptedResponse;
using ::testing::HasSubstr;

/// A multipart body with its boundary (new for every request) taken out.
std::string withoutBoundary(std::string body) {
    const std::string boundary = body.substr(0, body.find("\r\n"));
    for (std::size_t at = body.find(boundary); at != std::string::npos; at = body.find(boundary, at)) {
        body.erase(at, boundary.size());
    }
    return body;
}

class TranscriptionRetryTest : public ::testing::Test {
protected:
    void dictate(std::size_t recordingNumber) {
        keys::tap("ctrl+shift+space");
        ASSERT_TRUE(harness.waitForLog("startRecording ok", 10s, recordingNumber)) << harness.log();
        SpeechPlayback speech;
        speech.finish();
        keys::tap("ctrl+shift+space");
    }

    std::vector<HistoryEntry> history() const {
        return HistoryStore(harness.root() / "data" / "Sorvane" / "history").entries();
    }

    TrayHarness harness;
};

TEST_F(TranscriptionRetryTest, RetriedFailuresArePastedOnceAndFinalOnesAreKept) {
    auto editor = harness.openWindow("SorvaneEditor");
    ASSERT_TRUE(harness.start()) << harness.log();
    const std::string line = std::string(TrayHarness::cleanedTranscript) + "\n";

    // 429 with Retry-After: 2, then the answer.
    ScriptedResponse limited = ScriptedResponse::json(429, R"({"error":{"message":"Rate limit reached"}})");
    limited.headers.emplace_back("retry-after", "2");
    harness.groq().enqueueResponse(limited);
    dictate(1);
    ASSERT_TRUE(editor->waitForText(line, 20s)) << editor->text() << harness.log();
    EXPECT_EQ(harness.groq().requestCount(), 2u);
    EXPECT_EQ(harness.countInLog("process retry after=2.0s reason=HTTP 429"), 1u) << harness.log();
    const std::vector<testing::RecordedRequest> requests = harness.groq().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(withoutBoundary(requests[0].body), withoutBoundary(requests[1].body)) << "the same recording";

    // 500, then the answer.
    harness.groq().enqueueResponse(ScriptedResponse::json(500, R"({"error":"boom"})"));
    dictate(2);
    ASSERT_TRUE(editor->waitForText(line + line, 20s)) << editor->text() << harness.log();
    EXPECT_EQ(harness.groq().requestCount(), 4u);

    // 401: no retry.
    harness.groq().enqueueResponse(ScriptedResponse::json(401, R"({"error":{"message":"Invalid API Key"}})"));
    dictate(3);
    ASSERT_TRUE(harness.waitForLog("process failed error=Groq transcription failed with HTTP 401."))
        << harness.log();
    // A server that answers with something that is not HTTP, twice (a connection failure to the
    // client; a stall runs into the same rule after the transport's time limit): one retry, then
    // the failure.
    ScriptedResponse dropped;
    dropped.rawAnswer = "garbage\r\n\r\n";
    harness.groq().enqueueResponse(dropped);
    harness.groq().enqueueResponse(dropped);
    dictate(4);
    ASSERT_TRUE(harness.waitForLog("process failed error=", 20s, 2)) << harness.log();
    EXPECT_EQ(harness.groq().requestCount(), 7u) << "401 once, the broken answer twice";
    EXPECT_EQ(harness.countInLog("process retry"), 3u) << harness.log();

    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(editor->text(), line + line) << "nothing pasted twice, nothing after a failure";
    EXPECT_EQ(harness.countInLog("paste command sent"), 2u);

    std::vector<HistoryEntry> entries;
    ASSERT_TRUE(waitUntil([&] { return (entries = history()).size() == 4u; }, 5s)) << harness.log();
    EXPECT_EQ(entries[0].outcome, HistoryOutcome::pasted);
    EXPECT_EQ(entries[0].text, TrayHarness::cleanedTranscript);
    EXPECT_EQ(entries[0].audioFile, "");
    EXPECT_EQ(entries[1].outcome, HistoryOutcome::pasted);
    for (const std::size_t failed : {2u, 3u}) {
        SCOPED_TRACE(failed);
        EXPECT_EQ(entries[failed].outcome, HistoryOutcome::failed);
        ASSERT_NE(entries[failed].audioFile, "");
        EXPECT_TRUE(std::filesystem::exists(harness.root() / "data" / "Sorvane" / "history" /
                                            entries[failed].audioFile));
    }
    EXPECT_THAT(entries[2].reason, HasSubstr("401"));
    EXPECT_TRUE(harness.recordingFiles().empty()) << "nothing left in the temporary folder";
}

} // namespace
} // namespace sorvane::test
