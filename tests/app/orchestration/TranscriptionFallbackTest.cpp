// A dictation with a fallback speech server: the real providers of the settings over a transport
// that takes virtual time, so refusals, server errors and a stalled server play out on the
// virtual clock within one processing.
#include "AppDelegateFixture.h"
#include "app/TranscriptionConfiguration.h"
#include "fakes/FakeSettings.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

namespace sorvane::testing {
namespace {

// Both addresses serve as settings, as keys of the behaviours and as expected requests, so they
// must agree to the letter.
const std::string localURL = "http://127.0.0.1:8080/inference";
const std::string groqURL = "https://api.groq.com/openai/v1/audio/transcriptions";

/// How a server answers, in virtual time.
struct Behaviour {
    // A refusal and a stall end in a transport error with no response, so their status is unused.
    // An answer returns a response whatever its status, including 4xx and 5xx.
    enum class Kind { answer, refuse, stall } kind = Kind::answer;
    int status = 200;
    std::string text;
    // Goes into the response as it is; left empty, the server names no time to wait.
    std::string retryAfter = {};
};

/// One transport per request; each request takes its server's virtual time on the worker.
class VirtualServers {
public:
    // Takes the executor that runs the app's background jobs, because time can be spent only
    // inside a job of that same executor.
    explicit VirtualServers(std::shared_ptr<fakes::FakeBackgroundExecutor> executor)
        : executor_(std::move(executor)) {}

    // A request to an address without an entry throws std::out_of_range, so a test must set up
    // each server it expects to be asked.
    std::map<std::string, Behaviour> behaviours;                              ///< by URL
    // An empty second part means that the request carried no Authorization header at all, which is
    // different from an empty header.
    std::vector<std::pair<std::string, std::optional<std::string>>> requests; ///< URL, Authorization

    // Holds nothing but a reference, so the request list lives on when a client is gone. The
    // VirtualServers object must outlive its clients.
    class Client final : public HTTPClient {
    public:
        explicit Client(VirtualServers& servers) : servers_(servers) {}
        HTTPResponse send(const std::string& url, const std::string&, const HTTPHeaders& headers,
                          const std::string&) override {
            const auto authorization = headers.find("Authorization");
            // Noted before the server behaves in any way, so requests that end in an exception are
            // counted too.
            servers_.requests.emplace_back(url, authorization == headers.end()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(authorization->second));
            const Behaviour& behaviour = servers_.behaviours.at(url);
            switch (behaviour.kind) {
            case Behaviour::Kind::refuse:
                // Time is spent before the throw, so that even a failed request moves the moment
                // at which the job's result arrives.
                servers_.executor_->spend(0.001);
                throw HTTPTransportError("Failed to connect to 127.0.0.1 port 8080: Connection refused");
            case Behaviour::Kind::stall:
                servers_.executor_->spend(60.0); // the transport's time limit
                throw HTTPTransportError(
                    "Operation timed out after 60000 milliseconds with 0 bytes received");
            case Behaviour::Kind::answer:
                servers_.executor_->spend(0.4);
                // The text is put into the JSON body unescaped, so a behaviour's text must not
                // contain quotes or backslashes. Error statuses get the same body shape.
                return {behaviour.status, R"({"text":")" + behaviour.text + "\"}", behaviour.retryAfter};
            }
            return {};
        }

    private:
        VirtualServers& servers_;
    };

private:
    std::shared_ptr<fakes::FakeBackgroundExecutor> executor_;
};

/// The AppDelegate on the fakes, with a local server that takes no key first and Groq, with its
/// key, behind it; the first server behaves as told and Groq answers "予備の結果".
class FallbackRig {
public:
    fakes::FakeEnvironment env;
    fakes::DebugLogCapture capture{env.events};
    // Built from the environment's executor, so it has to be declared after env.
    VirtualServers servers{env.executor};
    std::shared_ptr<AppDelegate> app;
    // One entry for each key looked up for the fallback, holding the origin asked for; an empty
    // origin stands for Groq's own key. Lookups for the first server are counted apart, in
    // env.keyLookups.
    std::vector<std::optional<std::string>> keyLookups;
    std::filesystem::path audioFile;

    // The order matters: recorder, server behaviours and settings are in place before the
    // configuration is read and the app is created from them.
    explicit FallbackRig(Behaviour first) {
        // The recordings go to a folder of this rig's own: the cases run side by side in separate
        // processes, and the recorder's file names repeat from one to the next.
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvane-fallback.XXXXXX").string();
        // mkdtemp replaces the X characters in the string's own buffer, so afterwards the pattern
        // holds the real folder name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no folder for the recordings");
        }
        recordings_ = pattern;
        // Exchanged before env.appEnvironment() is called below, so that the app records through
        // this recorder and the tests can ask it for the file.
        env.recorder = std::make_shared<fakes::FakeRecorder>(recordings_);
        servers.behaviours[localURL] = first;
        servers.behaviours[groqURL] = {Behaviour::Kind::answer, 200, "予備の結果"};
        env.settings->setString("transcription-url", localURL);
        // With this value the first server is one that takes no key: its requests carry no
        // Authorization header and the app does not look a key up for it.
        env.settings->setString("transcription-key", "none");
        env.settings->setString("fallback-transcription-url", groqURL);
        // Read once. The closures below keep copies, so changing the settings after the rig is
        // built has no effect on its provider.
        const TranscriptionConfiguration configuration = TranscriptionSettings::read(*env.settings, nullptr);

        AppEnvironment appEnvironment = env.appEnvironment();
        const TranscriptionServices services{
            [this] { return std::make_unique<VirtualServers::Client>(servers); },
            [this](const std::optional<std::string>& keyOrigin) {
                // The same key is handed out for whatever origin is asked; the tests tell the
                // lookups apart by the recorded origin.
                keyLookups.push_back(keyOrigin);
                return env.apiKey;
            }};
        // Configuration and services are captured by value because the closure outlives this
        // constructor.
        appEnvironment.makeTranscriptionProvider = [configuration, services](const std::string& apiKey) {
            // The app passes an empty string when it has no key, which becomes an absent key here
            // rather than a key of no characters.
            return makeTranscriptionProvider(
                configuration, apiKey.empty() ? std::nullopt : std::optional<std::string>(apiKey), services);
        };
        // Answers for the first server alone. That the fallback does need a key must not make the
        // app look one up at the start.
        appEnvironment.transcriptionTakesAPIKey = [configuration] {
            return configuration.server.sendsAPIKey;
        };
        app = AppDelegate::create(std::move(appEnvironment));
        app->applicationDidFinishLaunching();
        env.recorder->setLevel(0.6);
        env.loop->runDue();
    }
    ~FallbackRig() {
        // The app goes first, while the recorder, the servers and the folder it works with still
        // exist.
        app.reset();
        std::error_code ignored;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the test program.
        std::filesystem::remove_all(recordings_, ignored);
    }
    // The closures given to the app hold this rig's address, and its destructor deletes the
    // folder, so a copy would share both.
    FallbackRig(const FallbackRig&) = delete;
    FallbackRig& operator=(const FallbackRig&) = delete;

    /// One dictation from the menu, 1 s to 3 s, and everything that follows until `until`.
    void dictate(double until) {
        env.loop->runUntil(1.0);
        app->toggleRecording("menu");
        env.loop->runDue();
        // Asked for while the recording runs; value() throws if the start did not give a file. The
        // bytes are written before the stop, so the file has content when the processing begins.
        audioFile = env.recorder->currentURL().value();
        std::ofstream(audioFile, std::ios::binary) << "recorded audio";
        env.loop->runUntil(3.0);
        app->toggleRecording("menu");
        env.loop->runUntil(until);
    }
    /// The overlay's looks from the stop on.
    std::vector<std::string> overlayLooksAfterStop() const {
        std::vector<std::string> looks;
        bool stopped = false;
        for (const std::string& event : env.events->texts()) {
            // Once set, the flag stays set, so everything the overlay showed while recording is
            // left out and everything later is kept.
            stopped = stopped || event.starts_with("log finishRecording");
            if (stopped && event.starts_with("overlay ")) {
                looks.push_back(event);
            }
        }
        return looks;
    }
    bool logged(const std::string& line) const { return env.events->contains("log " + line); }

private:
    std::filesystem::path recordings_;
};

// The three failures that lead to the fallback. The stop is at 3.0 and each request spends its
// time in the same job: a refusal gives 0.001 + 0.4 s, a 503 gives 0.4 + 0.4 s and a stall 60 +
// 0.4 s. The last paste therefore comes at 63.4 or later, within the 80 s that are run.
TEST(TranscriptionFallback, RefusalServerErrorAndStallSendTheSameRecordingOnceToTheFallback) {
    struct Case {
        const char* name;
        Behaviour first;
        std::string reason;
        double pastedAfter; ///< at least this long after the stop (virtual seconds)
    };
    const std::vector<Case> cases = {
        {"refused",
         {Behaviour::Kind::refuse, 0, ""},
         "connection error: Failed to connect to 127.0.0.1 port 8080: Connection refused",
         0.4},
        {"503", {Behaviour::Kind::answer, 503, ""}, "HTTP 503", 0.8},
        {"stalled past the time limit",
         {Behaviour::Kind::stall, 0, ""},
         "connection error: Operation timed out after 60000 milliseconds with 0 bytes received",
         60.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FallbackRig rig(c.first);
        rig.dictate(80.0);

        // Asserted rather than expected, since the checks below index into the list.
        ASSERT_EQ(rig.servers.requests.size(), 2u);
        EXPECT_EQ(rig.servers.requests[0], std::make_pair(localURL, std::optional<std::string>()))
            << "the local server gets no key";
        EXPECT_EQ(rig.servers.requests[1],
                  std::make_pair(groqURL, std::optional<std::string>("Bearer " + *rig.env.apiKey)));
        // A list of one empty origin, not an empty list: the fallback's key was looked up exactly
        // once.
        EXPECT_EQ(rig.keyLookups, std::vector<std::optional<std::string>>{std::nullopt}) << "Groq's own key";
        EXPECT_EQ(rig.env.keyLookups, 0) << "the first server takes no key: the keyring is not asked";

        ASSERT_EQ(rig.env.delivery->pastes().size(), 1u);
        EXPECT_TRUE(rig.env.events->contains("paste 予備の結果 pasteThenEnter"));
        EXPECT_TRUE(rig.logged("transcription fallback url=" + groqURL +
                               " model=whisper-large-v3 key=groq reason=" + c.reason));
        const double pastedAt = rig.env.events->findPrefix("paste ")->time;
        // A lower bound only, because the processing may add time of its own to that of the
        // requests.
        EXPECT_GE(pastedAt, 3.0 + c.pastedAfter);
        // The overlay keeps its processing look until the paste.
        EXPECT_EQ(rig.overlayLooksAfterStop(),
                  (std::vector<std::string>{"overlay processing", "overlay processing", "overlay pasted",
                                            "overlay hide"}));
    }
}

TEST(TranscriptionFallback, AClientErrorIsFinalAndAWorkingServerIsTheOnlyOneAsked) {
    {
        FallbackRig rig({Behaviour::Kind::answer, 401, ""});
        rig.dictate(20.0);
        EXPECT_EQ(rig.servers.requests.size(), 1u) << "a 4xx never falls back";
        EXPECT_TRUE(rig.keyLookups.empty());
        EXPECT_TRUE(rig.env.delivery->pastes().empty());
        // The message names Groq although the local server answered; the wording does not depend
        // on the address.
        EXPECT_TRUE(rig.logged("process failed error=Groq transcription failed with HTTP 401."));
        EXPECT_EQ(rig.env.overlay->state(), OverlayWindowController::State::failed);
    }
    {
        FallbackRig rig({Behaviour::Kind::answer, 200, "ローカルの結果"});
        rig.dictate(20.0);
        EXPECT_EQ(rig.servers.requests.size(), 1u);
        EXPECT_TRUE(rig.keyLookups.empty()) << "the fallback's key is looked up only when it is needed";
        EXPECT_TRUE(rig.env.events->contains("paste ローカルの結果 pasteThenEnter"));
        EXPECT_TRUE(rig.env.events->logLines("transcription fallback").empty());
    }
}

// The fallback answers within one try; the processing's one retry comes on top of it, and a rate
// limit never goes to the fallback: it waits its time and asks the same server again.
TEST(TranscriptionFallback, TheRetryOfTheProcessingComesOnTopOfTheFallback) {
    {
        FallbackRig rig({Behaviour::Kind::answer, 503, ""});
        // With both servers failing, one try makes two requests, 503 then 502. The single retry
        // repeats the pair, which gives four.
        rig.servers.behaviours[groqURL] = {Behaviour::Kind::answer, 502, ""};
        rig.dictate(30.0);
        ASSERT_EQ(rig.servers.requests.size(), 4u) << "first server and fallback, twice";
        EXPECT_EQ(rig.servers.requests[2].first, localURL);
        EXPECT_EQ(rig.servers.requests[3].first, groqURL);
        EXPECT_EQ(rig.env.events->logLines("process retry").size(), 1u);
        EXPECT_TRUE(rig.env.delivery->pastes().empty());
        EXPECT_EQ(rig.env.overlay->state(), OverlayWindowController::State::failed);
        ASSERT_EQ(rig.env.files->kept.size(), 1u) << "the audio is kept for a re-send";
    }
    {
        // The server names 3 s, so the processing waits that long and asks it again. It answers
        // 429 once more, and as the one retry is used up, the dictation ends after two requests.
        FallbackRig rig({Behaviour::Kind::answer, 429, "", "3"});
        rig.dictate(30.0);
        ASSERT_EQ(rig.servers.requests.size(), 2u) << "the same server after the wait, once";
        EXPECT_EQ(rig.servers.requests[1].first, localURL) << "never the fallback";
        EXPECT_TRUE(rig.logged(
            "process retry after=3.0s reason=HTTP 429 error=groq の無料枠またはレート制限に達しました。"));
        EXPECT_TRUE(rig.env.delivery->pastes().empty());
    }
    {
        FallbackRig rig({Behaviour::Kind::answer, 429, ""});
        rig.dictate(30.0);
        EXPECT_EQ(rig.servers.requests.size(), 1u) << "a 429 that names no time is final";
    }
}

// The upload's connection is prepared once at every recording start, after the recorder runs.
TEST(TranscriptionConnection, IsPreparedAtEachRecordingStart) {
    fakes::FakeEnvironment env;
    fakes::DebugLogCapture capture{env.events};
    AppEnvironment appEnvironment = env.appEnvironment();
    // The mark goes into the same event list as the log lines and pastes, so their order can be
    // read from one place.
    appEnvironment.prepareTranscription = [events = env.events] { events->add("prepare transcription"); };
    const auto app = AppDelegate::create(std::move(appEnvironment));
    app->applicationDidFinishLaunching();
    env.recorder->setLevel(0.6);
    // Recordings run from 1 to 3 and from 10 to 12. The 6 s after each stop let the paste happen
    // before the next start.
    for (const double start : {1.0, 10.0}) {
        env.loop->runUntil(start);
        app->toggleRecording("menu");
        env.loop->runUntil(start + 2.0);
        app->toggleRecording("menu");
        env.loop->runUntil(start + 8.0);
    }
    std::vector<std::string> order;
    // Only three kinds of event are kept. A preparation that came twice, or before the recorder's
    // success line, would then show in the order.
    for (const std::string& event : env.events->texts()) {
        if (event == "prepare transcription") {
            order.push_back("prepare");
        } else if (event.starts_with("log startRecording ok")) {
            order.push_back("recording");
        } else if (event.starts_with("paste ")) {
            order.push_back("paste");
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"recording", "prepare", "paste", "recording", "prepare", "paste"}));
}

} // namespace
} // namespace sorvane::testing
