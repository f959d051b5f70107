/*
 * Uploads a recording as a multipart form and turns the JSON answer into text. transcribe reads
 * the file into the body, sends it, maps bad statuses to exceptions and decodes the rest. The
 * segment filter flag decides both the format requested and the decoder used, so the two places
 * must agree. With the filter on, segments and measured silence go through SegmentFilter, whose
 * text is returned after the observers are told. Settings are read without a lock, so they must
 * not change during a call.
 */
#include "core/pipeline/GroqTranscriptionProvider.h"

#include "core/audio/AudioActivityAnalyzer.h"
#include "core/audio/EmptyUtteranceGuard.h"
#include "core/audio/UploadFormat.h"
#include "core/pipeline/ResponseDecodingError.h"
#include "core/pipeline/TranscriptionRetry.h"
#include "core/util/SecureClear.h"
#include "core/util/UUID.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sorvane {

namespace {

// The error number is passed by value, so building the message cannot disturb it through errno.
[[noreturn]] void throwReadError(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(),
                            "cannot read the audio file \"" + path.string() + "\"");
}

/// Appends the whole file to `out`; throws std::system_error naming the file and the reason.
void appendFile(const std::filesystem::path& path, std::string& out) {
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throwReadError(errno, path);
    }
    // Closes the descriptor on every way out, including a failed allocation while appending.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throwReadError(errno, path);
    }
    // Opening a directory for reading succeeds on POSIX systems, so it is turned away here with a
    // clear reason.
    if (S_ISDIR(info.st_mode)) {
        throwReadError(EISDIR, path);
    }
    // The size is just a hint to avoid regrowing the string, with 256 spare bytes for what the
    // caller adds after the file. The loop below reads to the end even if the file has grown since
    // or is a pipe without a size.
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        out.reserve(out.size() + static_cast<std::size_t>(info.st_size) + 256);
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any data was read; nothing is lost by asking again.
            if (errno == EINTR) {
                continue;
            }
            throwReadError(errno, path);
        }
        if (n == 0) {
            return;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

// Wrapping the key in an optional that holds a value means the Authorization header is sent, even
// for an empty key. The model keeps the default that Endpoint gives it.
GroqTranscriptionProvider::GroqTranscriptionProvider(std::string apiKey,
                                                     std::unique_ptr<HTTPClient> httpClient,
                                                     std::string baseURL)
    : GroqTranscriptionProvider(std::optional<std::string>(std::move(apiKey)), std::move(httpClient),
                                Endpoint{GroqEndpoint::join(baseURL, GroqEndpoint::transcriptionPath)}) {}

GroqTranscriptionProvider::GroqTranscriptionProvider(std::optional<std::string> apiKey,
                                                     std::unique_ptr<HTTPClient> httpClient,
                                                     Endpoint endpoint)
    : apiKey_(std::move(apiKey)), httpClient_(std::move(httpClient)), endpointURL_(std::move(endpoint.url)),
      model_(std::move(endpoint.model)) {
    if (!httpClient_) {
        throw std::invalid_argument("GroqTranscriptionProvider needs an HTTP client");
    }
    // The model is one line of the form; a line break would let it write parts of its own.
    if (model_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // The search set is given length 3 explicitly because it contains a NUL, at which a plain
        // literal would end.
        throw std::invalid_argument("GroqTranscriptionProvider: the model name holds a line break");
    }
}

GroqTranscriptionProvider::~GroqTranscriptionProvider() {
    secureClear(apiKey_);
}

std::string GroqTranscriptionProvider::multipartBody(const std::filesystem::path& audioFileURL,
                                                     const std::string& languageHint,
                                                     const std::string& boundary) const {
    std::string body;
    // Each part is a "--" boundary line, its headers, a blank line and the value, all ended by
    // CRLF. The boundary must match the one in the Content-Type header, so transcribe creates it
    // once and passes it to both.
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
    body += model_ + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"language\"\r\n\r\n";
    body += languageHint + "\r\n";
    // An empty prompt leaves the part out altogether rather than sending an empty field.
    if (!prompt_.empty()) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n";
        body += prompt_ + "\r\n";
    }
    // The plain answer need not list segments, so the detailed format is requested exactly when
    // transcribe will filter them.
    if (segmentFilterEnabled_) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n";
        body += "verbose_json\r\n";
    }
    body += "--" + boundary + "\r\n";
    // The recording's format is in its name; a file of any other name goes as an .m4a always did.
    const UploadFormatNames& format = namesOf(uploadFormatOfFile(audioFileURL));
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"";
    body += format.uploadName;
    body += "\"\r\nContent-Type: ";
    body += format.contentType;
    body += "\r\n\r\n";
    // Appended straight into the body, so the recording is not held in memory a second time. It
    // goes in byte for byte; no escaping is needed as long as the boundary does not occur in it.
    appendFile(audioFileURL, body);
    // The leading CRLF belongs to the delimiter, not to the audio, and the trailing "--" marks the
    // end of the form.
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

std::string GroqTranscriptionProvider::transcribe(const std::filesystem::path& audioFileURL,
                                                  const std::string& languageHint) const {
    // A fresh random boundary for each request makes a clash with bytes of the recording
    // practically impossible.
    const std::string boundary = "Boundary-" + UUID::random().uuidString();
    // A file that cannot be read throws here, before any request is made.
    const std::string body = multipartBody(audioFileURL, languageHint, boundary);
    HTTPHeaders headers = {
        {"Content-Type", "multipart/form-data; boundary=" + boundary},
    };
    // The header's copy of the key is overwritten once the request is done, however it ends.
    std::optional<ClearOnExit> clearAuthorization;
    // Without a key no Authorization header is sent. The guard is declared outside this block so
    // that it clears the header after send, not before it.
    if (apiKey_) {
        clearAuthorization.emplace(headers.emplace("Authorization", "Bearer " + *apiKey_).first->second);
    }
    const HTTPResponse response = httpClient_->send(endpointURL_, "POST", headers, body);

    // Must come before the general range check, which would catch 429 too and lose the server's
    // waiting time.
    if (response.statusCode == 429) {
        throw VoiceInputError::providerRateLimited(
            "groq", TranscriptionRetry::retryAfterSeconds(response.retryAfter));
    }
    // The status travels with the error because FallbackTranscriptionProvider::fallbackReason
    // reads it: 503 leads to the second server, 401 does not.
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw VoiceInputError::providerFailed("Groq transcription failed with HTTP " +
                                                  std::to_string(response.statusCode) + ".",
                                              response.statusCode);
    }

    if (!segmentFilterEnabled_) {
        return decodeAnswer(response.data);
    }
    const TranscriptionAnswer answer = decodeVerboseAnswer(response.data);
    // Answers one bool per range, in the same order, so the filter can match results to ranges by
    // index.
    const auto areSilent = [this, &audioFileURL](const std::vector<SegmentFilter::TimeRange>& ranges) {
        // The filter and the analyzer have separate range types, so the bounds are copied across.
        std::vector<AudioActivityAnalyzer::TimeRange> parts;
        parts.reserve(ranges.size());
        for (const SegmentFilter::TimeRange& range : ranges) {
            parts.push_back({range.start, range.end});
        }
        // Starting from false means "not silent" is the answer for a range that gets no
        // measurement.
        std::vector<bool> silent(ranges.size(), false);
        try {
            // A measuring function, when set, replaces the analyzer; both get the same file and
            // ranges.
            const std::vector<AudioActivitySummary> levels =
                segmentLevels_ ? segmentLevels_(audioFileURL, parts)
                               : AudioActivityAnalyzer().analyze(audioFileURL, parts);
            // Bounded by both sizes: with five ranges and three levels, the last two stay false.
            for (std::size_t i = 0; i < silent.size() && i < levels.size(); ++i) {
                silent[i] = EmptyUtteranceGuard::isSilent(levels[i]);
            }
        } catch (const std::exception&) {
            std::fill(silent.begin(), silent.end(), false); // unmeasured audio never drops a segment
        }
        return silent;
    };
    const SegmentFilter::Result filtered = SegmentFilter::filter(answer, areSilent);
    // The observer receives the number of segments in the whole answer, not the number left
    // unchecked.
    if (filtered.uncheckedSegments > 0 && segmentLimitObserver_) {
        segmentLimitObserver_(answer.segments ? answer.segments->size() : 0);
    }
    // Reported in the order the filter lists them, before the text is returned.
    if (droppedSegmentObserver_) {
        for (const DroppedSegment& dropped : filtered.dropped) {
            droppedSegmentObserver_(dropped);
        }
    }
    return filtered.text;
}

namespace {

/// The answer's JSON object with a string "text"; throws ResponseDecodingError otherwise.
nlohmann::json parseAnswer(const std::string& body) {
    // Both decoders start here, so a body without a string "text" is refused whether or not
    // segments were requested.
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error&) {
        throw ResponseDecodingError("the transcription answer is not valid JSON");
    } catch (const nlohmann::json::out_of_range&) {
        // The library's message would quote the number; ours names only what was wrong.
        throw ResponseDecodingError("the transcription answer holds a number too large to read");
    } catch (const nlohmann::json::exception&) {
        throw ResponseDecodingError("the transcription answer cannot be read");
    }
    if (!answer.is_object()) {
        throw ResponseDecodingError("the transcription answer is not a JSON object");
    }
    const auto text = answer.find("text");
    if (text == answer.end() || !text->is_string()) {
        throw ResponseDecodingError("the transcription answer has no string \"text\"");
    }
    return answer;
}

// A missing member, a null, a string and a non-finite value all become nullopt, so later code can
// tell "not given" from a real 0. Integers are accepted: 3 becomes 3.0.
std::optional<double> number(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    const double value = it->get<double>();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

/// The segments of a verbose answer; nullopt when there are none or any is unreadable (the
/// answer is then taken whole, as a plain one).
std::optional<std::vector<TranscriptionSegment>> segmentsOf(const nlohmann::json& answer) {
    // An empty array counts as no segments, so the caller sees nullopt and not an empty list.
    const auto segments = answer.find("segments");
    if (segments == answer.end() || !segments->is_array() || segments->empty()) {
        return std::nullopt;
    }
    std::vector<TranscriptionSegment> result;
    result.reserve(segments->size());
    // One bad segment discards the list: if the second of three has no text, keeping the other two
    // would silently lose speech.
    for (const nlohmann::json& segment : *segments) {
        if (!segment.is_object()) {
            return std::nullopt;
        }
        const auto text = segment.find("text");
        if (text == segment.end() || !text->is_string()) {
            return std::nullopt;
        }
        // Missing numbers do not discard a segment; they stay empty in the result. The order of
        // the arguments must follow the order of the struct's fields.
        result.push_back(TranscriptionSegment{text->get<std::string>(), number(segment, "start"),
                                              number(segment, "end"), number(segment, "no_speech_prob"),
                                              number(segment, "avg_logprob"),
                                              number(segment, "compression_ratio")});
    }
    return result;
}

} // namespace

std::string GroqTranscriptionProvider::decodeAnswer(const std::string& body) {
    // parseAnswer has already checked that "text" exists and is a string, so neither step throws
    // for shape.
    return parseAnswer(body).at("text").get<std::string>();
}

TranscriptionAnswer GroqTranscriptionProvider::decodeVerboseAnswer(const std::string& body) {
    const nlohmann::json answer = parseAnswer(body);
    // The full text is kept beside the segments, so there is still an answer when segmentsOf gives
    // nullopt.
    return TranscriptionAnswer{answer.at("text").get<std::string>(), segmentsOf(answer)};
}

} // namespace sorvane
