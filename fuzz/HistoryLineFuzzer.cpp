// The reading of history.jsonl, line by line. Whatever reads as an entry holds each number within
// its field's range, points its audio nowhere but into the history folder (or at a recording left
// outside it), and is written back to a line that reads as the same entry.

#include "FuzzCheck.h"
#include "app/History.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using sorvane::HistoryEntry;

bool pointsOnlyWhereItMay(const std::string& audio) {
    if (audio.find('/') == std::string::npos) {
        return audio.find('\0') == std::string::npos && audio != "." && audio != "..";
    }
    const std::filesystem::path path(audio);
    return path.is_absolute() && path.lexically_normal().native() == audio &&
           path.filename().string().starts_with("Sorvane-");
}

void checkLine(std::string_view line) {
    const sorvane::HistoryLineReading reading = sorvane::readHistoryLine(line);
    sorvane::fuzz::check(reading.entry.has_value() == reading.problem.empty(),
                         "a line is an entry and has a problem, or neither");
    if (!reading.entry) {
        return;
    }
    const HistoryEntry& entry = *reading.entry;
    sorvane::fuzz::check(entry.id >= 1 && entry.id <= HistoryEntry::maximumID, "the id is out of range");
    sorvane::fuzz::check(entry.timeMilliseconds >= 0 &&
                             entry.timeMilliseconds <= HistoryEntry::maximumTimeMilliseconds,
                         "the time is out of range");
    sorvane::fuzz::check(std::isfinite(entry.durationSeconds) && entry.durationSeconds >= 0.0 &&
                             entry.durationSeconds <= HistoryEntry::maximumDurationSeconds,
                         "the duration is out of range");
    sorvane::fuzz::check(sorvane::historyOutcome(sorvane::rawValue(entry.outcome)) == entry.outcome,
                         "the outcome has no name");
    sorvane::fuzz::check(pointsOnlyWhereItMay(entry.audioFile), "the audio points outside the history");
    sorvane::fuzz::check(sorvane::parseHistoryLine(sorvane::historyLine(entry)) == entry,
                         "the entry does not survive being written and read");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = sorvane::fuzz::bytes(data, size);
    checkLine(text);
    // And as an index: each line on its own.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end - start != text.size()) {
            checkLine(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return 0;
}
