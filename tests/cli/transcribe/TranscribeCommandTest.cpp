// End-to-end tests of `sorvane transcribe`: the real executable on the committed audio fixtures,
// against a local HTTP server standing in for Groq. Every run gets a private HOME, data and
// config folder, and a session bus address that leads nowhere (the key comes from secrets.env,
// or, where a test wants no key, from nowhere at all).

#include "core/audio/AudioActivityAnalyzer.h"
#include "core/util/Text.h"
#include "support/ChildProcess.h"
#include "support/LocalHTTPServer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace sorvane {
namespace {

using sorvane::testing::LocalHTTPServer;
using sorvane::testing::ProcessOptions;
using sorvane::testing::ProcessResult;
using sorvane::testing::readFile;
using sorvane::testing::RecordedRequest;
using sorvane::testing::runProcess;
using sorvane::testing::ScriptedResponse;
using sorvane::testing::splitLines;
using sorvane::testing::TemporaryFolder;
using sorvane::testing::writeFile;

// Only joins the name to the folder compiled in as SORVANE_FIXTURES_DIR and does not check that
// the file exists, so a test can ask for a missing recording such as no-such-file.m4a.
std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(SORVANE_FIXTURES_DIR) / name;
}

/// One stretch of a test recording: a 440 Hz sine (speech-like, as the analyzer measures it), a
/// chord of three sines (music-like), or silence.
struct AudioPart {
    enum class Kind { sine, chord, silence };
    Kind kind;
    double seconds;
    // RMS level relative to 16-bit full scale. It has no effect on a silence part, whose samples
    // stay 0, so such a part can leave it out.
    double rmsDBFS = -160.0;
};

/// A 16-bit PCM mono WAV file of the given parts, one after another.
void writeWAV(const std::filesystem::path& path, const std::vector<AudioPart>& parts) {
    constexpr int rate = 16000;
    std::string data;
    for (const AudioPart& part : parts) {
        // The fraction of a frame is cut off. At 16000 frames per second, 1.5 s gives 24000
        // frames.
        const auto frames = static_cast<std::uint32_t>(part.seconds * rate);
        // Turns the RMS level into a peak: a sine's peak is the square root of 2 times its RMS.
        // For example -20 dBFS gives 0.1 * 1.4142 * 32767, about 4634. A sine above roughly -3
        // dBFS would need a peak beyond 32767, which does not fit the 16-bit sample below, so
        // levels have to stay under that.
        const double amplitude = std::pow(10.0, part.rmsDBFS / 20.0) * std::sqrt(2.0) * 32767.0;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Time restarts at 0 for each part, so every sine begins at a zero crossing whatever
            // came before it.
            const double t = static_cast<double>(i) / rate;
            double value = 0.0;
            if (part.kind == AudioPart::Kind::sine) {
                value = amplitude * std::sin(2.0 * M_PI * 440.0 * t);
            } else if (part.kind == AudioPart::Kind::chord) {
                // The three sines have different frequencies, so their powers add up. Dividing
                // each by the square root of 3 gives the sum the same RMS as a single sine of this
                // amplitude. Its peak can be up to 1.73 times higher: at -24 dBFS about 5060
                // instead of 2920, still far from the 16-bit limit.
                value = amplitude / std::sqrt(3.0) *
                        (std::sin(2.0 * M_PI * 261.6 * t) + std::sin(2.0 * M_PI * 329.6 * t) +
                         std::sin(2.0 * M_PI * 392.0 * t));
            }
            const auto sample = static_cast<std::int16_t>(std::lround(value));
            // WAV samples are little-endian, so the low byte goes first.
            data.push_back(static_cast<char>(sample & 0xFF));
            data.push_back(static_cast<char>((sample >> 8) & 0xFF));
        }
    }
    const auto le32 = [](std::uint32_t v) {
        // Building the string from a brace list keeps zero bytes, where a C string would end at
        // the first one. le32(16) is the four bytes 16, 0, 0, 0.
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    };
    const auto le16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    };
    // The RIFF size counts everything after its own field: 4 bytes for WAVE, 24 for the fmt chunk
    // and 8 for the data chunk's header make 36, plus the samples. A 0.8 s file has 12800 frames,
    // so 25600 data bytes and a RIFF size of 25636. The fmt values are PCM, one channel, the frame
    // rate, 2 bytes per frame in the byte rate and block size, and 16 bits.
    const std::string header = "RIFF" + le32(36 + static_cast<std::uint32_t>(data.size())) + "WAVE" + "fmt " +
                               le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) +
                               le16(16) + "data" + le32(static_cast<std::uint32_t>(data.size()));
    writeFile(path, header + data);
}

/// A 16-bit PCM mono WAV file with a 440 Hz sine of the given RMS level.
void writeSineWAV(const std::filesystem::path& path, double seconds, double rmsDBFS) {
    writeWAV(path, {{AudioPart::Kind::sine, seconds, rmsDBFS}});
}

/// The line `sorvane transcribe` logs for the measurement of `file`.
std::string activityLine(const std::filesystem::path& file) {
    // The expected numbers come from running the analyzer in the test process. Comparing with this
    // line therefore shows that the command logs what the analyzer measures; it does not check the
    // measurement itself.
    const AudioActivitySummary a = AudioActivityAnalyzer().analyze(file);
    return text::format("audioActivity duration=%.2f rms=%.1f peak=%.1f", a.durationSeconds, a.rmsDBFS,
                        a.peakDBFS);
}

// Long and distinctive, so that finding it in output, in the log or in a request can only mean
// that the key got there.
const std::string apiKey = "gsk_transcribe_test_9f3b2c1d";

// Shared setup for running the command. Tests prepare files under configHome or dataHome, script
// the server's answers, then call transcribe and compare the exit code, output, log and recorded
// requests. The exit codes they rely on are 0 for printed text, 1 for a failure, 2 for wrong usage
// and 3 for a recording or result that was dropped. GoogleTest builds a new object for each test,
// but within one test the files, log and request records carry over from run to run, so loops have
// to reset what they count.
class TranscribeCommandTest : public ::testing::Test {
protected:
    // Has to be declared before dataHome and configHome, because their initializers call
    // home.path() and members are initialized in declaration order.
    TemporaryFolder home;
    std::filesystem::path dataHome = home.path() / "data";
    std::filesystem::path configHome = home.path() / "config";
    LocalHTTPServer server;
    // Read anew at each transcribe call, so a test may change an entry between SetUp and a run. A
    // nullopt value stands for a variable the child is not to have.
    std::map<std::string, std::optional<std::string>> environment;

    void SetUp() override {
        // The comment line and the quotes are deliberate parts of the input: a run succeeds only
        // if the command skips the one and strips the other, as the Authorization header checks
        // show.
        writeFile(dataHome / "Sorvane" / "secrets.env", "# test key\nGROQ_API_KEY=\"" + apiKey + "\"\n");
        ::chmod((dataHome / "Sorvane" / "secrets.env").c_str(), 0600); // private, as it should be
        // Built here because it needs the server's URL and the temporary paths. The bus address
        // names a socket path that the setup never creates, and the two display variables are
        // removed so that the command cannot depend on a desktop session.
        environment = {
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", dataHome.string()},
            {"XDG_CONFIG_HOME", configHome.string()},
            {"SORVANE_GROQ_BASE_URL", server.baseURL()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
        };
    }

    // Runs the executable with the subcommand put before args, and returns the result for the test
    // to judge. The checks made here apply to every run of the fixture, including those that are
    // meant to fail.
    ProcessResult transcribe(std::vector<std::string> args) {
        args.insert(args.begin(), {SORVANE_BINARY, "transcribe"});
        ProcessOptions options;
        options.environment = environment;
        ProcessResult result = runProcess(args, options);
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // so cannot be used in a function that returns one.
        EXPECT_FALSE(result.hung);
        // The key is never shown or logged, whatever happened.
        EXPECT_EQ(result.out.find(apiKey), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(apiKey), std::string::npos) << result.err;
        // This also runs after usage errors, which leave no log file behind, so readFile has to
        // cope with a path that does not exist.
        EXPECT_EQ(readFile(logFile()).find(apiKey), std::string::npos);
        return result;
    }

    std::filesystem::path logFile() const { return dataHome / "Sorvane" / "debug.log"; }

    /// The messages of the debug log, without their timestamps.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        // A line without a proper timestamp fails the test but is still returned, so the later
        // comparison shows what was logged.
        for (const std::string& line : splitLines(readFile(logFile()))) {
            EXPECT_TRUE(startsWithTimestamp(line)) << line;
            // 21 is the length of the timestamp with its trailing space: 10 for the date, 1 for T,
            // 8 for the time, 1 for Z and 1 for the space. A line no longer than that is kept
            // whole.
            messages.push_back(line.size() > 21 ? line.substr(21) : line);
        }
        return messages;
    }

    /// "YYYY-MM-DDTHH:MM:SSZ " at the start of the line.
    static bool startsWithTimestamp(const std::string& line) {
        // In this pattern d stands for a digit and any other character for itself. Only the shape
        // is checked, so a month of 99 would pass.
        const std::string_view layout = "dddd-dd-ddTdd:dd:ddZ ";
        if (line.size() < layout.size()) {
            return false;
        }
        for (std::size_t i = 0; i < layout.size(); ++i) {
            const bool digit = line[i] >= '0' && line[i] <= '9';
            // At a d position anything but a digit is a mismatch; elsewhere anything but the
            // pattern's own character is.
            if (layout[i] == 'd' ? !digit : line[i] != layout[i]) {
                return false;
            }
        }
        return true;
    }
};

// The plain successful run, checked from the request through the output to the complete log. Other
// tests look only at the part they vary.
TEST_F(TranscribeCommandTest, PrintsTheCleanedTextAndLogsEachStep) {
    server.enqueueResponse(ScriptedResponse::transcription("えーと、今日はいい天気です。"));
    const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "今日はいい天気です。\n");
    EXPECT_EQ(result.err, "");

    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + apiKey);
    // Searching for the complete fixture in the body proves that the recording is uploaded byte
    // for byte, without being converted first.
    EXPECT_NE(request.body.find(readFile(fixture("speech-ja.m4a"))), std::string::npos)
        << "the audio file is sent";
    EXPECT_NE(request.body.find("name=\"language\"\r\n\r\nja\r\n"), std::string::npos);

    // The whole list is compared, so an additional or reordered message fails too. The counts are
    // characters, not bytes: the answer has 14, and removing the filler and its comma (4
    // characters) leaves 10, although those 10 take 30 bytes in UTF-8.
    EXPECT_EQ(logMessages(), (std::vector<std::string>{
                                 activityLine(fixture("speech-ja.m4a")),
                                 "loaded Groq API key from secrets file",
                                 "cleanup provider=rule-based-filler-removal",
                                 "process transcription begin",
                                 "process transcription ok rawChars=14 finalChars=10",
                             }));
}

// Whatever the server answers, what reaches the terminal or a pipe holds no control or escape
// sequence: an OSC 52 sequence would rewrite the clipboard, a title sequence the window's title.
TEST_F(TranscribeCommandTest, TheServersTextReachesTheOutputWithoutControls) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
        server.enqueueResponse(ScriptedResponse::transcription(
            std::string("今日は\x1b]52;c;ZWNobyBvd25lZA==\x07晴れ\x1b]0;title\x1b\\です\r\n明日\u202eも") +
            '\0' + "。"));
        ProcessOptions options;
        options.environment = environment;
        options.standardOutputIsTerminal = terminal;
        const ProcessResult result =
            runProcess({SORVANE_BINARY, "transcribe", fixture("speech-ja.m4a").string()}, options);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "今日は晴れです\n明日も。\n");
    }
}

// Recordings of the other upload formats are measured and sent the same way, their file part
// named and typed after their extension.
TEST_F(TranscribeCommandTest, OpusAndFlacRecordingsAreSentUnderTheirOwnType) {
    // For each format: the file name, the ffmpeg encoder that produces it, and the exact end of
    // the part's headers, up to and including the blank line before the audio.
    const struct {
        const char* name;
        const char* codec;
        const char* filePart;
    } files[] = {
        {"speech-ja.ogg", "libopus", "filename=\"audio.ogg\"\r\nContent-Type: audio/ogg\r\n\r\n"},
        {"speech-ja.flac", "flac", "filename=\"audio.flac\"\r\nContent-Type: audio/flac\r\n\r\n"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::filesystem::path file = home.path() / f.name;
        // The recordings are made from the m4a fixture at test time, so this test needs ffmpeg at
        // this path with both encoders.
        const ProcessResult converted =
            runProcess({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", fixture("speech-ja.m4a").string(),
                        "-c:a", f.codec, file.string()});
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        server.enqueueResponse(ScriptedResponse::transcription("今日はいい天気です。"));
        // The server keeps its records across the loop. The count before the run is therefore also
        // the index of the request that the run adds.
        const std::size_t before = server.requestCount();
        const ProcessResult result = transcribe({file.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "今日はいい天気です。\n");
        ASSERT_EQ(server.requestCount(), before + 1);
        const std::string body = server.requests().at(before).body;
        // Headers, file bytes and the start of the next delimiter are searched as one string. That
        // shows the part holds the complete file and nothing after it.
        EXPECT_NE(body.find(std::string(f.filePart) + readFile(file) + "\r\n--"), std::string::npos);
    }
}

TEST_F(TranscribeCommandTest, BaseURLFromTheSettingsFile) {
    // The variable has to go, or the run could reach the server through it and prove nothing about
    // the settings file.
    environment["SORVANE_GROQ_BASE_URL"] = std::nullopt;
    // The spaces around the equals sign and the slash at the end of the URL are part of the case:
    // the command has to accept both and still reach the server.
    writeFile(configHome / "Sorvane" / "settings.ini", "groq-api-base-url = " + server.baseURL() + "/\n");
    server.enqueueResponse(ScriptedResponse::transcription("設定ファイル経由"));
    const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "設定ファイル経由\n");
    EXPECT_EQ(server.requestCount(), 1u);
}

/// The value of the multipart form field `name` in `body`; nullopt when the form has no such field.
std::optional<std::string> formField(const std::string& body, const std::string& name) {
    // The match needs the blank line directly after the name, so a part with further parameters or
    // headers, such as the file part with its filename, is not found here.
    const std::string head = "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    const std::size_t at = body.find(head);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = at + head.size();
    // The value runs to the next CRLF: for the language field that is the 2 characters "ja". A
    // value with a CRLF of its own would be cut there, and without any later CRLF the rest of the
    // body is returned.
    return body.substr(start, body.find("\r\n", start) - start);
}

// Looks only for the beginning of the part's header, so any file name is accepted; neither the
// name nor the contents are checked here.
bool hasFilePart(const sorvane::testing::RecordedRequest& request) {
    return request.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"") !=
           std::string::npos;
}

/// Stand-ins that check each server's documented request and answer as it does.
/// whisper.cpp's server: POST to its request path (/inference by default), a "file" part; any
///   model field is ignored (the model is the one it was started with); {"text": ...}.
ScriptedResponse whisperCppServer(const sorvane::testing::RecordedRequest& request) {
    // A request the real server would not accept gets an error answer, which the test then sees as
    // a wrong exit code and missing output. The other two handlers work in the same way.
    if (request.method != "POST" || request.path != "/inference") {
        return ScriptedResponse::json(404, R"({"error":"not found"})");
    }
    if (!hasFilePart(request)) {
        return ScriptedResponse::json(400, R"({"error":"no 'file' field in the request"})");
    }
    // The newline at the end is on purpose: the test expects the text followed by exactly one
    // newline, so the command has to trim the answer.
    return ScriptedResponse::transcription("whisper.cppの結果です。\n");
}
/// speaches: POST /v1/audio/transcriptions, "file" and "model" required (422 otherwise, as
///   its validation does); {"text": ...}.
ScriptedResponse speachesServer(const sorvane::testing::RecordedRequest& request) {
    if (request.method != "POST" || request.path != "/v1/audio/transcriptions") {
        return ScriptedResponse::json(404, R"({"detail":"Not Found"})");
    }
    const std::optional<std::string> model = formField(request.body, "model");
    // The model is tested for presence before it is dereferenced. A missing field and an empty one
    // are refused alike.
    if (!hasFilePart(request) || !model || model->empty()) {
        return ScriptedResponse::json(422, R"({"detail":[{"loc":["body","model"],"msg":"Field required"}]})");
    }
    if (*model != "Systran/faster-whisper-large-v3") {
        return ScriptedResponse::json(404, R"({"detail":"Model not found"})");
    }
    return ScriptedResponse::transcription("speachesの結果です。");
}
/// LocalAI: POST /v1/audio/transcriptions, the model named as in its configuration
///   ("whisper-1" here; another name is an error); {"segments": [...], "text": ...}.
ScriptedResponse localAIServer(const sorvane::testing::RecordedRequest& request) {
    if (request.method != "POST" || request.path != "/v1/audio/transcriptions") {
        return ScriptedResponse::json(404, R"({"error":{"code":404,"message":"Cannot POST"}})");
    }
    // Comparing the optional directly also covers a missing field, since nullopt is unequal to any
    // string.
    if (!hasFilePart(request) || formField(request.body, "model") != "whisper-1") {
        return ScriptedResponse::json(500, R"({"error":{"code":500,"message":"could not load model"}})");
    }
    return ScriptedResponse::json(
        200,
        R"({"segments":[{"id":0,"start":0,"end":2000000000,"text":"LocalAIの結果です。"}],"text":"LocalAIの結果です。"})");
}

// Each kind of server through transcription-url and its model, without a key: the text comes
// back, and the Groq key kept for the Groq service goes nowhere near them.
TEST_F(TranscribeCommandTest, EachSpeechServerThroughItsURLAndModel) {
    struct Case {
        const char* name;
        LocalHTTPServer::Handler handler;
        std::string path;
        std::string model;
        std::string text;
    };
    // An empty model means that no transcription-model line is written to the settings, as the
    // whisper.cpp handler does not look at the model.
    const Case cases[] = {
        {"whisper.cpp", whisperCppServer, "/inference", "", "whisper.cppの結果です。"},
        {"speaches", speachesServer, "/v1/audio/transcriptions", "Systran/faster-whisper-large-v3",
         "speachesの結果です。"},
        {"LocalAI", localAIServer, "/v1/audio/transcriptions", "whisper-1", "LocalAIの結果です。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case starts with no requests, so the count below can be compared
        // with 1.
        LocalHTTPServer speechServer;
        speechServer.setHandler(c.handler);
        writeFile(configHome / "Sorvane" / "settings.ini",
                  "transcription-url=" + speechServer.url(c.path) + "\ntranscription-key=none\n" +
                      (c.model.empty() ? "" : "transcription-model=" + c.model + "\n"));
        // Without this, messages of the previous case would still be in the file that logMessages
        // reads.
        std::filesystem::remove(logFile());
        const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.text + "\n");
        ASSERT_EQ(speechServer.requestCount(), 1u);
        const auto request = speechServer.requests().at(0);
        EXPECT_FALSE(request.hasHeader("Authorization"));
        // The key is searched for in every header value, not just in Authorization, so it would
        // also be noticed under another header name.
        for (const auto& [name, value] : request.headers) {
            EXPECT_EQ(value.find(apiKey), std::string::npos) << name;
        }
        EXPECT_EQ(request.body.find(apiKey), std::string::npos);
        EXPECT_EQ(formField(request.body, "language"), "ja");
        // This server is shared by all cases and never cleared here, so the check covers every run
        // so far.
        EXPECT_EQ(server.requestCount(), 0u) << "the Groq stand-in is not asked";
        const std::vector<std::string> log = logMessages();
        // The substring occurs both in the message for a loaded key and in the one for a key not
        // found, so zero matches means that neither outcome was logged.
        EXPECT_EQ(
            std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.find("API key") != std::string::npos; }),
            0)
            << "no key is looked up for a server that takes none";
    }
}

// A canary key kept for the Groq service, and servers listening elsewhere (another port of the
// same host is another server): with transcription-key=groq the request is never sent there,
// since no key is stored for them, and the failure says so.
TEST_F(TranscribeCommandTest, TheGroqKeyIsNeverSentToAServerItWasNotStoredFor) {
    LocalHTTPServer foreign;
    // The foreign server would answer successfully. If a request did get through, the run would
    // exit 0 and print this text, and the checks below would fail.
    foreign.setDefaultResponse(ScriptedResponse::transcription("盗み聞き"));
    // The three ways to point at a foreign server are: a URL with no key setting, a URL with the
    // Groq path and the key asked for by name, and a Groq base URL in the settings that names the
    // same foreign server.
    for (const std::string& settings :
         {"transcription-url=" + foreign.url("/v1/audio/transcriptions") + "\n",
          "transcription-url=" + foreign.url("/openai/v1/audio/transcriptions") +
              "\ntranscription-key=groq\n",
          "groq-api-base-url=" + foreign.baseURL() + "\ntranscription-url=" + foreign.url("/inference") +
              "\n"}) {
        SCOPED_TRACE(settings);
        writeFile(configHome / "Sorvane" / "settings.ini", settings);
        const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        // The message names the server without the path, because keys are stored per server.
        EXPECT_NE(result.err.find("no API key is stored for " + foreign.baseURL()), std::string::npos)
            << result.err;
    }
    // Connections are counted rather than requests, so even opening one without sending anything
    // would fail the test.
    EXPECT_EQ(foreign.connectionCount(), 0u);
    EXPECT_EQ(server.connectionCount(), 0u);
}

// The fallback takes the same recording once when the first server refuses the connection or
// answers 5xx; a 4xx is final. Here a local server first, Groq (with its key) behind it.
TEST_F(TranscribeCommandTest, TheFallbackTakesOverOnRefusalOrServerErrorButNotOnA4xx) {
    // Starting a server and stopping it again yields a URL on a port where nothing listens any
    // more. The URL must be read before the server is destroyed.
    auto closedPort = std::make_unique<LocalHTTPServer>();
    const std::string refusingURL = closedPort->url("/inference");
    closedPort->stop();
    closedPort.reset();

    struct Case {
        const char* name;
        std::optional<ScriptedResponse> firstAnswer; ///< nullopt: the connection is refused
        int exitCode;
        std::string out;
        std::string logged; ///< a line the log must hold
    };
    // The expected lines contain the model and key=groq although the settings written below give
    // neither for the fallback: they follow from its URL being that of the Groq service.
    const Case cases[] = {
        {"refused", std::nullopt, 0, "予備の結果です。\n",
         "transcription fallback url=" + server.url("/openai/v1/audio/transcriptions") +
             " model=whisper-large-v3 key=groq reason=connection error: "},
        {"503", ScriptedResponse::json(503, R"({"error":"loading model"})"), 0, "予備の結果です。\n",
         "transcription fallback url=" + server.url("/openai/v1/audio/transcriptions") +
             " model=whisper-large-v3 key=groq reason=HTTP 503"},
        {"401", ScriptedResponse::json(401, R"({"error":"unauthorized"})"), 1, "",
         "process failed error=Groq transcription failed with HTTP 401."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created in the refused case too, where the settings point to refusingURL instead and
        // this server's count has to stay 0.
        LocalHTTPServer first;
        if (c.firstAnswer) {
            first.setDefaultResponse(*c.firstAnswer);
        }
        // The fallback server serves all cases, so its records are cleared to make the counts
        // below belong to one run.
        server.clearRequests();
        server.setDefaultResponse(ScriptedResponse::transcription("予備の結果です。"));
        writeFile(configHome / "Sorvane" / "settings.ini",
                  "transcription-url=" + (c.firstAnswer ? first.url("/inference") : refusingURL) +
                      "\ntranscription-key=none\n"
                      "fallback-transcription-url=" +
                      server.url("/openai/v1/audio/transcriptions") + "\n");
        std::filesystem::remove(logFile());
        const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(first.requestCount(), c.firstAnswer ? 1u : 0u);
        // In these cases the first server never returns a transcription, so exit code 0 can only
        // come from the fallback.
        const bool fellBack = c.exitCode == 0;
        ASSERT_EQ(server.requestCount(), fellBack ? 1u : 0u);
        if (fellBack) {
            const auto request = server.requests().at(0);
            EXPECT_EQ(request.header("Authorization"), "Bearer " + apiKey) << "Groq's own key, for Groq";
            EXPECT_EQ(request.body.find(readFile(fixture("speech-ja.m4a"))) != std::string::npos, true);
        }
        const std::vector<std::string> log = logMessages();
        // rfind with position 0 tests for a prefix. The refused case needs that, because its line
        // goes on with the text of the connection error, which the test does not fix.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
            return line.rfind(c.logged, 0) == 0;
        })) << ::testing::PrintToString(log);
    }
}

TEST_F(TranscribeCommandTest, ReplacementsAndWritingStyleApplyAsInTheApplication) {
    writeFile(configHome / "Sorvane" / "replacements.tsv", "そるべいん\tSorvane\n");
    writeFile(
        configHome / "Sorvane" / "settings.ini",
        "punctuation=、。\nascii-width=half\nspace-between-japanese-and-latin=remove\nnumbers=digits\n");
    // One sentence exercises every rule: the filler goes, the listed word becomes Sorvane, the
    // space before で is removed, 三 becomes 3, the full stop becomes 。 without the space after it,
    // and the full-width ＯＫ becomes OK. The result is Sorvaneで3人。OKです.
    server.enqueueResponse(ScriptedResponse::transcription("えーと、そるべいん で三人. ＯＫです"));
    const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Sorvaneで3人。OKです\n");
    const std::vector<std::string> log = logMessages();
    EXPECT_NE(
        std::find(
            log.begin(), log.end(),
            "textRules vocabulary=0 replacements=1 punctuation=、。 asciiWidth=half latinSpacing=remove "
            "numbers=digits"),
        log.end());
}

// Vocabulary terms are joined into a sentence and sent as their own form field. The comment line
// in the file must not become a term.
TEST_F(TranscribeCommandTest, VocabularyIsSentAsThePromptPart) {
    writeFile(configHome / "Sorvane" / "vocabulary.txt", "# my words\nSorvane\nGroq\n");
    server.enqueueResponse(ScriptedResponse::transcription("SorvaneとGroqを使う。"));
    const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "SorvaneとGroqを使う。\n");
    ASSERT_EQ(server.requestCount(), 1u);
    const std::string body = server.requests().at(0).body;
    const std::size_t language = body.find("name=\"language\"\r\n\r\nja\r\n");
    const std::size_t prompt = body.find("name=\"prompt\"\r\n\r\n今日の話題は、Sorvane、Groqです。\r\n");
    const std::size_t file = body.find("name=\"file\"");
    // Only the start of the body is printed on failure, since the binary audio follows the text
    // fields.
    ASSERT_NE(prompt, std::string::npos) << body.substr(0, 600);
    // A missing language field gives npos, the largest possible value, so it fails this comparison
    // as well.
    EXPECT_LT(language, prompt);
    EXPECT_LT(prompt, file);
    const std::vector<std::string> log = logMessages();
    // Two terms because the comment line does not count. The 22 characters are those of the prompt
    // above: 7 up to the first comma, 7 for Sorvane, 1 for the comma, 4 for Groq and 3 for the
    // ending.
    EXPECT_NE(std::find(log.begin(), log.end(), "vocabulary prompt terms=2 chars=22"), log.end());
}

TEST_F(TranscribeCommandTest, SilentRecordingsAreDroppedBeforeAnyRequest) {
    for (const char* name : {"silence-2s.m4a", "hum-60hz-minus55.m4a", "empty-0-samples.wav"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(logFile());
        const ProcessResult result = transcribe({fixture(name).string()});
        EXPECT_EQ(result.exitCode, 3) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("dropped"), std::string::npos) << result.err;
        // With just these two messages in the log, the key was not looked up either: the decision
        // falls right after the measurement. The source is menu when no --stop-source is given.
        EXPECT_EQ(logMessages(), (std::vector<std::string>{
                                     activityLine(fixture(name)),
                                     "process canceled empty audio before transcription source=menu",
                                 }));
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// The same recording is dropped or sent depending on how the recording was stopped. The cases also
// cover both spellings of the option, with a space and with an equals sign, and leaving it out.
TEST_F(TranscribeCommandTest, StopSourceDecidesForShortQuietTaps) {
    // 0.8 s at -45 dBFS RMS: loud enough for the empty-utterance guard, too quiet for a quick tap.
    const std::filesystem::path quiet = home.path() / "quiet.wav";
    writeSineWAV(quiet, 0.8, -45.0);
    // A default answer rather than queued ones, because only some cases send a request and an
    // unused queued answer would be left for a later run.
    server.setDefaultResponse(ScriptedResponse::transcription("小さな声"));
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        const char* source;
    };
    const Case cases[] = {
        {{"--stop-source", "f19-hotkey"}, 3, "f19-hotkey"},
        {{"--stop-source=direct-fn-eventtap"}, 3, "direct-fn-eventtap"},
        {{"--stop-source", "enter-stop"}, 0, "enter-stop"},
        {{}, 0, "menu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        std::filesystem::remove(logFile());
        server.clearRequests();
        std::vector<std::string> args = c.options;
        args.push_back(quiet.string());
        const ProcessResult result = transcribe(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(server.requestCount(), c.exitCode == 0 ? 1u : 0u);
        const std::vector<std::string> log = logMessages();
        // ASSERT, because the next check reads the second entry and must not run on a shorter log.
        ASSERT_GE(log.size(), 2u);
        if (c.exitCode == 3) {
            EXPECT_EQ(log[1],
                      std::string("process canceled empty audio before transcription source=") + c.source);
        } else {
            EXPECT_EQ(result.out, "小さな声\n");
        }
    }
}

// Here the decision comes after the request: a stock phrase is believed or not depending on how
// loud the recording was. The quiet file is the one that the previous test shows to pass with the
// default source, so each case reaches the server and uses up its queued answer.
TEST_F(TranscribeCommandTest, HallucinationsOfQuietRecordingsAreDropped) {
    const std::filesystem::path quiet = home.path() / "quiet.wav";
    writeSineWAV(quiet, 0.8, -45.0);
    struct Case {
        const char* name;
        std::filesystem::path file;
        const char* transcript;
        int exitCode;
    };
    // The second case shows that the phrase is compared after filler removal: the raw answer
    // starts with えーと and would not match as a whole. The third sends the phrase of the first with
    // real speech and expects it back unchanged.
    const Case cases[] = {
        {"quiet recording, stock phrase", quiet, "ご視聴ありがとうございました。", 3},
        {"quiet recording, stock phrase hidden behind a filler", quiet, "えーと、お疲れ様でした", 3},
        {"loud recording, same phrase is kept", fixture("speech-ja.m4a"), "ご視聴ありがとうございました。",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logFile());
        server.enqueueResponse(ScriptedResponse::transcription(c.transcript));
        const ProcessResult result = transcribe({c.file.string()});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        const std::vector<std::string> log = logMessages();
        if (c.exitCode == 3) {
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err.find("hallucination"), std::string::npos) << result.err;
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back().rfind("process canceled common silence hallucination finalChars=", 0), 0u)
                << log.back();
        } else {
            EXPECT_EQ(result.out, std::string(c.transcript) + "\n");
        }
    }
}

// A quiet recording can make the service return the prompt it was sent. The first answer is
// exactly the sentence built from the two vocabulary terms, so it has to be recognized as the
// prompt and not printed.
TEST_F(TranscribeCommandTest, VocabularyPromptBleedOfAQuietRecordingIsDropped) {
    writeFile(configHome / "Sorvane" / "vocabulary.txt", "Sorvane\nGroq\n");
    const std::filesystem::path quiet = home.path() / "quiet.wav";
    writeSineWAV(quiet, 0.8, -45.0);
    server.enqueueResponse(ScriptedResponse::transcription("今日の話題は、Sorvane、Groqです。"));
    const ProcessResult dropped = transcribe({quiet.string()});
    EXPECT_EQ(dropped.exitCode, 3) << dropped.err;
    EXPECT_EQ(dropped.out, "");
    EXPECT_NE(dropped.err.find("vocabulary prompt"), std::string::npos) << dropped.err;
    // Read before the second run, so the last entry still belongs to the dropped recording.
    const std::vector<std::string> log = logMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "process canceled vocabulary prompt bleed finalChars=22");

    // The same words from real speech are kept.
    server.enqueueResponse(ScriptedResponse::transcription("Sorvane、Groq"));
    const ProcessResult kept = transcribe({fixture("speech-ja.m4a").string()});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(kept.out, "Sorvane、Groq\n");
}

/// A verbose answer segment as the service writes it.
std::string segmentJSON(int id, double start, double end, const std::string& text, double noSpeech,
                        double logprob, double compression) {
    // The numbers appear in the JSON in another order than in the parameter list, no_speech_prob
    // being last, so arguments and placeholders must be changed together. The text is inserted
    // without escaping, so it must not contain quotes or backslashes.
    return text::format(
        R"({"id":%d,"seek":0,"start":%.2f,"end":%.2f,"text":"%s","tokens":[50364],)"
        R"("temperature":0.0,"avg_logprob":%.3f,"compression_ratio":%.3f,"no_speech_prob":%.3f})",
        id, start, end, text.c_str(), logprob, compression, noSpeech);
}

TEST_F(TranscribeCommandTest, SegmentsThatAreNotSpeechAreDroppedOneByOne) {
    using K = AudioPart::Kind;
    struct Fixture {
        const char* name;
        std::vector<AudioPart> audio;
        std::vector<std::string> segments; // JSON
        const char* expectedText;
        std::vector<std::string> expectedDrops;
    };
    // Shared first segment with unremarkable figures, expected to survive in every fixture. Only
    // the second segment varies.
    const std::string speech1 = segmentJSON(0, 0.0, 2.0, "今日の会議は三時からです。", 0.02, -0.21, 1.10);
    // Each fixture pairs audio with segment times that fall on it. In the first, the sign-off
    // covers 2 to 5 s, where the recording is silent, and is dropped. In the second, a similar
    // phrase covers the quiet but audible tone from 2 to 3.5 s and stays. The third has a high
    // no-speech probability and a low log probability, the fourth a high compression ratio.
    const std::vector<Fixture> fixtures = {
        {"speech, then 3 s of silence with a trailing sign-off",
         {{K::sine, 2.0, -20.0}, {K::silence, 3.0}},
         {speech1, segmentJSON(1, 2.0, 5.0, "ご視聴ありがとうございました", 0.31, -0.62, 0.91)},
         "今日の会議は三時からです。",
         {"process dropped segment index=1 reason=silent-stock-phrase text=ご視聴ありがとうございました"}},
        {"a quiet but genuine thank-you after speech",
         {{K::sine, 2.0, -20.0}, {K::sine, 1.5, -36.0}},
         {speech1, segmentJSON(1, 2.0, 3.5, "ありがとうございました", 0.18, -0.48, 0.88)},
         "今日の会議は三時からです。ありがとうございました",
         {}},
        {"music-like noise after speech",
         {{K::sine, 2.0, -20.0}, {K::chord, 3.0, -24.0}},
         {speech1, segmentJSON(1, 2.0, 5.0, "♪～", 0.83, -1.42, 1.05)},
         "今日の会議は三時からです。",
         {"process dropped segment index=1 reason=no-speech text=♪～"}},
        {"a repetition loop",
         {{K::sine, 4.0, -20.0}},
         {speech1,
          segmentJSON(1, 2.0, 4.0, "はい、はい、はい、はい、はい、はい、はい、はい、", 0.05, -0.35, 3.12)},
         "今日の会議は三時からです。",
         {"process dropped segment index=1 reason=repetition-loop "
          "text=はい、はい、はい、はい、はい、はい、はい、はい、"}},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::filesystem::path recording = home.path() / "fixture.wav";
        writeWAV(recording, f.audio);
        std::string text;
        std::string segments;
        for (const std::string& segment : f.segments) {
            // 8 is the length of the searched key including the opening quote of its value, so the
            // position is the text's first character. The text ends at the next quote, which holds
            // because segmentJSON is given texts without quotes.
            const std::size_t at = segment.find("\"text\":\"") + 8;
            text += segment.substr(at, segment.find('"', at) - at);
            segments += (segments.empty() ? "" : ",") + segment;
        }
        std::filesystem::remove(logFile());
        // The answer's overall text still contains every segment. An output without the dropped
        // one therefore shows that the command builds its text from the kept segments.
        server.enqueueResponse(ScriptedResponse::json(
            200, R"({"task":"transcribe","language":"Japanese","duration":5.0,"text":")" + text +
                     R"(","segments":[)" + segments + "]}"));
        const ProcessResult result = transcribe({recording.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, std::string(f.expectedText) + "\n");
        std::vector<std::string> drops;
        for (const std::string& line : logMessages()) {
            if (line.rfind("process dropped segment", 0) == 0) {
                drops.push_back(line);
            }
        }
        // Comparing the whole list also checks the fixture that expects no drop at all.
        EXPECT_EQ(drops, f.expectedDrops);
    }
    // Turned off, the request has no response_format part and the sign-off is kept.
    writeFile(configHome / "Sorvane" / "settings.ini", "segment-filter=off\n");
    // Written again because the loop left the last fixture's audio in this file.
    writeWAV(home.path() / "fixture.wav", fixtures[0].audio);
    // The same segments as in the first fixture, including the sign-off over silence. They are
    // sent although they were not asked for, so the setting alone has to keep the command from
    // filtering.
    server.enqueueResponse(ScriptedResponse::json(
        200, R"({"text":"今日の会議は三時からです。ご視聴ありがとうございました","segments":[)" +
                 fixtures[0].segments[0] + "," + fixtures[0].segments[1] + "]}"));
    const ProcessResult off = transcribe({(home.path() / "fixture.wav").string()});
    EXPECT_EQ(off.out, "今日の会議は三時からです。ご視聴ありがとうございました\n");
    // The server was not cleared during this test, so this holds the loop's requests in order,
    // with the run without the filter at the end.
    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body.find("response_format"), std::string::npos);
    // Leaves only the requests made with the filter on, which the loop below checks.
    requests.pop_back();

    // Every other request asked for the verbose answer, after the language and before the file.
    for (const auto& request : requests) {
        const std::size_t format = request.body.find("name=\"response_format\"\r\n\r\nverbose_json\r\n");
        ASSERT_NE(format, std::string::npos);
        EXPECT_LT(request.body.find("name=\"language\""), format);
        EXPECT_LT(format, request.body.find("name=\"file\""));
    }
}

// The same description has to reach the user and the log, so each case states it once and both
// places are compared with it.
TEST_F(TranscribeCommandTest, FailuresExitOneWithTheErrorsDescription) {
    struct Case {
        const char* name;
        ScriptedResponse answer;
        std::string description;
    };
    // The last two cases are answered with status 200 and still fail, with different messages. The
    // ideographic space U+3000 counts as blank, so the first of them is empty as received; the
    // other has text that becomes empty only when the filler is removed.
    const Case cases[] = {
        {"server error", ScriptedResponse::json(500, R"({"error":{"message":"internal"}})"),
         "Groq transcription failed with HTTP 500."},
        {"bad request", ScriptedResponse::json(400, R"({"error":{"message":"bad"}})"),
         "Groq transcription failed with HTTP 400."},
        {"rate limited", ScriptedResponse::json(429, R"({"error":{"message":"slow down"}})"),
         "groq の無料枠またはレート制限に達しました。"},
        {"empty transcript", ScriptedResponse::transcription(" \u3000\n"), "音声認識結果が空でした。"},
        {"nothing left after filler removal", ScriptedResponse::transcription("えーと"),
         "清書結果が空でした。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logFile());
        server.enqueueResponse(c.answer);
        const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        // The complete error output is compared, so the answer's own message, such as "internal",
        // must not be added to it.
        EXPECT_EQ(result.err, "sorvane transcribe: " + c.description + "\n");
        const std::vector<std::string> log = logMessages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "process failed error=" + c.description);
    }
}

// A 200 status is not enough: a body that is not the expected JSON has to end as a failure. Only
// the beginning of the message is checked, so its wording is free to change.
TEST_F(TranscribeCommandTest, AnswerThatIsNotATranscriptionFails) {
    ScriptedResponse notJSON;
    notJSON.status = 200;
    notJSON.body = "<html>proxy error</html>";
    server.enqueueResponse(notJSON);
    const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("sorvane transcribe: ", 0), 0u);
    EXPECT_EQ(logMessages().back().rfind("process failed error=", 0), 0u);
}

TEST_F(TranscribeCommandTest, NoServerListening) {
    std::string deadURL;
    {
        // The inner block ends this server's life, which frees its port, while the copied URL
        // remains for the run.
        LocalHTTPServer gone;
        deadURL = gone.baseURL();
    }
    environment["SORVANE_GROQ_BASE_URL"] = deadURL;
    const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    EXPECT_EQ(logMessages().back().rfind("process failed error=", 0), 0u);
}

TEST_F(TranscribeCommandTest, BaseURLThatWouldSendTheKeyUnencryptedIsRefused) {
    // The .invalid domain is reserved and never resolves, so no real host can be reached. The
    // expected message concerns the URL itself, which tells this refusal apart from a failed name
    // lookup.
    environment["SORVANE_GROQ_BASE_URL"] = "http://stt.example.invalid";
    const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("invalid Groq API base URL"), std::string::npos) << result.err;
    EXPECT_EQ(logMessages().back().rfind("process failed error=invalid Groq API base URL", 0), 0u);
}

// A secret written into a configured URL (its query, fragment or user information) is refused
// with the setting named, and never repeated on standard error or in the debug log.
TEST_F(TranscribeCommandTest, ASecretInAConfiguredURLIsNeverShown) {
    struct Case {
        const char* setting; // the settings.ini line
        const char* environmentURL;
        const char* named;
    };
    const Case cases[] = {
        {"transcription-url=https://stt.example.org/v1/audio/transcriptions?api_key=URLSECRET", nullptr,
         "transcription-url"},
        {"transcription-url=https://stt.example.org/v1/audio/transcriptions#URLSECRET", nullptr,
         "transcription-url"},
        {"transcription-url=http://stt.example.org/v1?api_key=URLSECRET", nullptr, "transcription-url"},
        {"transcription-url=ftp://user:URLSECRET@stt.example.org/v1", nullptr, "transcription-url"},
        {"fallback-transcription-url=https://user:URLSECRET@stt.example.org/v1?token=URLSECRET", nullptr,
         "fallback-transcription-url"},
        {"groq-api-base-url=https://api.groq.com/?key=URLSECRET", "", "groq-api-base-url"},
        {"", "https://api.groq.com/openai?key=URLSECRET", "SORVANE_GROQ_BASE_URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        writeFile(configHome / "Sorvane" / "settings.ini", std::string(c.setting) + "\n");
        if (c.environmentURL != nullptr) {
            environment["SORVANE_GROQ_BASE_URL"] = c.environmentURL;
        }
        std::filesystem::remove(logFile());
        const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("URLSECRET"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("URLSECRET"), std::string::npos) << result.err;
        EXPECT_EQ(readFile(logFile()).find("URLSECRET"), std::string::npos) << readFile(logFile());
        environment["SORVANE_GROQ_BASE_URL"] = server.baseURL();
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TranscribeCommandTest, MissingKeyFailsWithAHintAndNoRequest) {
    struct Case {
        const char* name;
        std::optional<std::string> secrets;
    };
    // The last two files do contain the key, but in forms that must not be accepted: behind the
    // word export, and in a file where one invalid byte further down spoils the whole of it.
    const Case cases[] = {
        {"no secrets file, keyring unreachable", std::nullopt},
        {"empty entry in the secrets file", "GROQ_API_KEY=\n"},
        {"only an export line", "export GROQ_API_KEY=" + apiKey + "\n"},
        {"secrets file is not UTF-8", "GROQ_API_KEY=" + apiKey + "\n\xFF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logFile());
        // Removes the file that SetUp or the previous case wrote. If there is none, remove just
        // returns false, so the order of the cases does not matter.
        std::filesystem::remove(dataHome / "Sorvane" / "secrets.env");
        if (c.secrets) {
            writeFile(dataHome / "Sorvane" / "secrets.env", *c.secrets);
            ::chmod((dataHome / "Sorvane" / "secrets.env").c_str(), 0600);
        }
        const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        // The hint has to name both ways of supplying a key: the subcommand, and the entry
        // together with the full path of the file it belongs in.
        EXPECT_NE(result.err.find("sorvane key set"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("GROQ_API_KEY"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find((dataHome / "Sorvane" / "secrets.env").string()), std::string::npos);
        // The measurement comes first, so a missing key is noticed only for a recording that was
        // worth sending.
        EXPECT_EQ(logMessages(), (std::vector<std::string>{
                                     activityLine(fixture("speech-ja.m4a")),
                                     "Groq API key not found",
                                     "process failed missing Groq API key",
                                 }));
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TranscribeCommandTest, FilesThatCannotBeMeasuredFailBeforeAnything) {
    // Three damaged files and one that does not exist, which must all end the same way.
    for (const char* name : {"not-audio.m4a", "zero-bytes.m4a", "truncated.m4a", "no-such-file.m4a"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(logFile());
        const ProcessResult result = transcribe({fixture(name).string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(name), std::string::npos) << "the message names the file: " << result.err;
        const std::vector<std::string> log = logMessages();
        // One message alone means that neither a measurement nor a key lookup was logged before
        // the failure.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].rfind("process failed error=", 0), 0u);
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TranscribeCommandTest, CancellingStopSourceDropsWithoutTouchingTheFile) {
    // Works on a copy in the temporary folder, so that a command that did delete its input could
    // not harm the committed fixture.
    const std::filesystem::path copy = home.path() / "keep.m4a";
    std::filesystem::copy_file(fixture("speech-ja.m4a"), copy);
    const ProcessResult result = transcribe({"--stop-source", "conversation-mode-cancel", copy.string()});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(server.requestCount(), 0u);
    // There is no measurement line here, unlike for silent recordings: this source settles the
    // matter before the audio is analyzed.
    EXPECT_EQ(logMessages(), std::vector<std::string>{
                                 "finishRecording canceled transcription source=conversation-mode-cancel"});
}

TEST_F(TranscribeCommandTest, UsageErrorsExitTwo) {
    // In order: no file, an option without its value, an unknown source, an unknown option, two
    // files, and an empty file name.
    const std::vector<std::string> cases[] = {
        {},
        {"--stop-source"},
        {"--stop-source", "keyboard", fixture("speech-ja.m4a").string()},
        {"--bogus", fixture("speech-ja.m4a").string()},
        {fixture("speech-ja.m4a").string(), fixture("tone-1khz-minus20.m4a").string()},
        {""},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProcessResult result = transcribe(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Usage: sorvane transcribe FILE"), std::string::npos);
    }
    EXPECT_EQ(server.requestCount(), 0u);
    // Wrong usage is found before anything is logged, so not even an empty log may appear.
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

TEST_F(TranscribeCommandTest, HelpAndAFileNamedLikeAnOption) {
    const ProcessResult help = transcribe({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: sorvane transcribe FILE [--stop-source TAG]\n", 0), 0u);

    const std::filesystem::path dashed = home.path() / "-recording.m4a";
    std::filesystem::copy_file(fixture("speech-ja.m4a"), dashed);
    server.enqueueResponse(ScriptedResponse::transcription("ok"));
    // The -- ends the options. It must not itself be taken for the file or counted as a second
    // one.
    const ProcessResult result = transcribe({"--", dashed.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "ok\n");
}

// Uses TEST without the fixture, as these calls name no recording and need neither the server nor
// a key.
TEST(SorvaneCommandLine, HelpListsEverySubcommandAndVersionPrints) {
    const ProcessResult help = runProcess({SORVANE_BINARY, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* usage :
         {"transcribe FILE [--stop-source TAG]", "analyze FILE", "key set | key status"}) {
        EXPECT_NE(help.out.find(usage), std::string::npos) << usage;
    }
    const ProcessResult version = runProcess({SORVANE_BINARY, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("sorvane ", 0), 0u) << version.out;
    // Position 8 is just behind "sorvane ". From there the first character that is neither a digit
    // nor a dot has to be the last of the output: for "sorvane 1.2.3" and a newline that is index
    // 13 of 14 characters. A suffix or a second line would fail.
    EXPECT_EQ(version.out.find_first_not_of("0123456789.", 8), version.out.size() - 1) << version.out;
    EXPECT_EQ(version.out.back(), '\n');
    const ProcessResult unknown = runProcess({SORVANE_BINARY, "frobnicate"});
    EXPECT_EQ(unknown.exitCode, 2);
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

/// profiles.json with one profile that names the Groq chat cleanup, chosen in settings.ini.
void chooseChatProfile(const std::filesystem::path& configHome) {
    // The id must be the same in both files, since settings.ini selects the profile by it. The
    // prompt is distinctive so that the test can find it in the chat request.
    writeFile(configHome / "Sorvane" / "profiles.json",
              R"([{"cleanupPrompt": "誤字だけ直してください。", "cleanupProviderID": "groq-llama-instant",
                   "displayName": "清書", "id": "6F1C2D3E-0000-4000-8000-00000000C1EA",
                   "pasteMode": "pasteThenEnter", "sttLanguageHint": "ja",
                   "transcriptionProviderID": "groq-whisper-large-v3"}])");
    // Replaces the whole settings file, so other settings a test needs have to be written together
    // with this line and not before the call.
    writeFile(configHome / "Sorvane" / "settings.ini", "profile-id=6F1C2D3E-0000-4000-8000-00000000C1EA\n");
}

TEST_F(TranscribeCommandTest, AChosenProfilesChatCleanupIsHeldToTheSpokenWords) {
    chooseChatProfile(configHome);
    struct Case {
        const char* name;
        ScriptedResponse chat;
        const char* out;
        const char* rejection; ///< nullptr: the chat's text is used
    };
    // Each case starts from the same spoken question. The faithful answer is used as it is. An
    // answer that replies to the question, and a failed request, both fall back to the transcript
    // with the filler removed, which is why all three expect the same output.
    const Case cases[] = {
        {"a faithful answer", ScriptedResponse::chatCompletion("明日の会議は何時からですか？"),
         "明日の会議は何時からですか？\n", nullptr},
        {"the question answered instead", ScriptedResponse::chatCompletion("明日の会議は午前10時からです。"),
         "明日の会議は何時からですか？\n",
         "cleanup chat rejected reason=answered-question detail=; the rule-based "
         "text is used"},
        {"a server error", ScriptedResponse::json(500, "{}"), "明日の会議は何時からですか？\n",
         "cleanup chat rejected reason=failed detail=Groq cleanup failed with HTTP 500.; the rule-based text "
         "is used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logFile());
        // The answers are handed out in the order they are queued, so the transcription has to
        // come before the chat, as the command sends them.
        server.enqueueResponse(ScriptedResponse::transcription("えーと、明日の会議は何時からですか？"));
        server.enqueueResponse(c.chat);
        const std::size_t before = server.requestCount();
        const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
        // A chat that fails with HTTP 500 still ends in exit code 0, because the rule-based text
        // is there to be printed.
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(server.requestCount(), before + 2);
        // The transcription request is at index before, the chat request directly after it.
        const auto chat = server.requests().at(before + 1);
        EXPECT_EQ(chat.path, "/openai/v1/chat/completions");
        EXPECT_EQ(chat.header("Authorization"), "Bearer " + apiKey);
        EXPECT_NE(chat.body.find("誤字だけ直してください。"), std::string::npos) << "the profile's prompt";
        EXPECT_NE(chat.body.find("llama-3.1-8b-instant"), std::string::npos);

        const std::vector<std::string> log = logMessages();
        EXPECT_NE(
            std::find(log.begin(), log.end(),
                      "profile id=6F1C2D3E-0000-4000-8000-00000000C1EA name=清書 cleanup=groq-llama-instant "
                      "language=ja pasteMode=pasteThenEnter"),
            log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "cleanup provider=groq-llama-instant"), log.end());
        EXPECT_EQ(result.out, c.out);
        // The first case expects no rejection and relies on the output alone, which equals the
        // rule-based text there.
        if (c.rejection) {
            EXPECT_NE(std::find(log.begin(), log.end(), c.rejection), log.end());
        }
    }
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// A FIFO no one writes to at profiles.json is not waited on: the built-in profile does the work.
TEST_F(TranscribeCommandTest, AProfilesFileThatIsAFIFOIsNotWaitedOn) {
    const std::filesystem::path profiles = configHome / "Sorvane" / "profiles.json";
    std::filesystem::create_directories(profiles.parent_path());
    ASSERT_EQ(::mkfifo(profiles.c_str(), 0600), 0);
    server.enqueueResponse(ScriptedResponse::transcription("今日はいい天気です。"));
    const ProcessResult result = transcribe({fixture("speech-ja.m4a").string()});
    ASSERT_FALSE(result.hung);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "今日はいい天気です。\n");
    const std::vector<std::string> log = logMessages();
    EXPECT_NE(
        std::find(log.begin(), log.end(),
                  "profile problem=profiles.json cannot be used (filesystem error: cannot read the profiles "
                  "file: not a regular file [" +
                      profiles.string() + "]); the default profile is used"),
        log.end());
}

} // namespace
} // namespace sorvane
