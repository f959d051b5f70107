/*
 * Lists, re-sends or clears the finished recordings kept in the default history folder. The first
 * argument picks the action, and wrong arguments are refused before any entry is read or removed.
 * Listing walks the store's entries backwards, as the newest come last. Re-sending transcribes
 * nothing itself: it finds the entry, then hands its audio path to transcribeCommand and returns
 * that command's exit code. Exceptions thrown while entries are read, looked up or cleared become
 * a message on standard error and exit code 1.
 */
#include "app/History.h"
#include "app/ToggleSource.h"
#include "cli/Commands.h"
#include "cli/TerminalOutput.h"
#include "core/util/Text.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace sorvane::cli {

namespace {

void printHistoryUsage(std::FILE* out) {
    std::fprintf(out, "Usage: sorvane history [--json]\n"
                      "       sorvane history resend ID|last\n"
                      "       sorvane history clear\n"
                      "\n"
                      "Every finished recording leaves an entry in $XDG_DATA_HOME/Sorvane/history: when,\n"
                      "how long, what became of it (pasted, left-on-clipboard, failed, dropped-silence,\n"
                      "dropped-hallucination, cancelled) and why, the text, and the audio of the recordings\n"
                      "whose words did not reach you. The setting history-limit (default 100) bounds it;\n"
                      "history-keep-audio=all keeps the audio of pasted ones too.\n"
                      "\n"
                      "  (no argument)   lists the entries, newest first: ID, time, seconds, outcome, '*'\n"
                      "                  when the audio is kept, then the text or the reason\n"
                      "  --json          the same as a JSON array, with each kept audio file's path\n"
                      "  resend ID|last  transcribes the entry's kept audio again, as 'sorvane transcribe'\n"
                      "                  does, and prints the text\n"
                      "  clear           removes every entry and every kept recording\n"
                      "  -h, --help      show this help\n"
                      "\n"
                      "Exit status: 0 success; for resend those of 'sorvane transcribe' (1 also when the\n"
                      "entry does not exist or kept no audio); 2 usage error.\n");
}

int usageError(const std::string& problem) {
    std::fprintf(stderr, "sorvane history: %s\n\n", problem.c_str());
    printHistoryUsage(stderr);
    return exitUsage;
}

// Unlike usageError it prints no usage text, since the command line itself was well formed. The
// message can contain an ID as it was typed, so it passes through forOutput for the stream it goes
// to.
int failure(const std::string& message) {
    std::fprintf(stderr, "sorvane history: %s\n", forOutput(message, stderr).c_str());
    return exitFailure;
}

// The division drops the milliseconds: 1999 becomes second 1. A stamp with a four-digit year has
// 19 characters, which fits the buffer with its terminator.
std::string localTime(std::int64_t milliseconds) {
    const std::time_t time = static_cast<std::time_t>(milliseconds / 1000);
    std::tm local{};
    localtime_r(&time, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

/// One line: the text, else the reason, without line breaks, as it may reach standard output.
std::string summary(const HistoryEntry& entry) {
    // Works on a copy, so the entry keeps its line breaks. Each character is replaced by one
    // space, which turns "\r\n" into two.
    std::string shown = entry.text.empty() ? entry.reason : entry.text;
    for (char& c : shown) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return forOutput(shown, stdout);
}

// The whole output is built before anything is written, so a failed read leaves standard output
// empty. An empty history is a success: JSON prints "[]", the plain list prints nothing.
int list(const HistoryStore& store, bool json) {
    std::vector<HistoryEntry> entries;
    try {
        entries = store.entries();
    } catch (const std::exception& error) {
        return failure(error.what());
    }
    std::string out;
    if (json) {
        nlohmann::json array = nlohmann::json::array();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            // The fields come from historyLine, so a change to that format shows up in this output
            // too. audioPath is added for each entry, as an empty string when no audio was kept,
            // so readers can rely on the key.
            nlohmann::json item = nlohmann::json::parse(historyLine(*it));
            item["audioPath"] = it->audioFile.empty() ? std::string() : store.audioPath(*it).string();
            array.push_back(std::move(item));
        }
        out = array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            // The outcome column is as wide as "dropped-hallucination", 21 characters; a longer
            // outcome name would push the columns after it out of line. The blank in place of '*'
            // keeps the texts aligned.
            out += text::format("%4llu  %s  %5.1fs  %-21s %s %s\n", static_cast<unsigned long long>(it->id),
                                localTime(it->timeMilliseconds).c_str(), it->durationSeconds,
                                std::string(rawValue(it->outcome)).c_str(), it->audioFile.empty() ? " " : "*",
                                summary(*it).c_str());
        }
    }
    // For an empty list both sizes are 0, which counts as written. The flush catches errors that
    // buffering would otherwise hide.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        return failure("cannot write to standard output");
    }
    return exitSuccess;
}

int resend(const HistoryStore& store, const std::string& which) {
    std::optional<HistoryEntry> entry;
    try {
        entry = store.find(which);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
    if (!entry) {
        return failure(which == "last" ? "the history is empty" : "no history entry " + which);
    }
    // Has to come before the path is built, as there is no file to send. Only a pasted entry gets
    // the hint about the setting, because its audio is normally not kept.
    if (entry->audioFile.empty()) {
        return failure(
            "entry " + std::to_string(entry->id) + " (" + std::string(rawValue(entry->outcome)) +
            ") kept no audio to send again" +
            (entry->outcome == HistoryOutcome::pasted
                 ? std::string("; its words were pasted (history-keep-audio=all keeps the audio of "
                               "pasted recordings too)")
                 : std::string()));
    }
    // The recording is processed again under the tag it was stopped with. An entry with an empty
    // or unknown tag is given the menu's, so transcribeCommand does not receive a tag that isKnown
    // rejects.
    std::string stopSource = entry->stopSource;
    if (stopSource.empty() || !ToggleSource::isKnown(stopSource)) {
        stopSource = std::string(ToggleSource::menu);
    }
    // By the usual convention "--" ends the options, so a path starting with '-' is still taken as
    // the file.
    return transcribeCommand({"--stop-source", stopSource, "--", store.audioPath(*entry).string()});
}

} // namespace

int historyCommand(const std::vector<std::string>& args) {
    HistoryStore store(HistoryStore::defaultFolder());
    if (args.empty()) {
        return list(store, false);
    }
    const std::string& first = args[0];
    if (first == "-h" || first == "--help") {
        printHistoryUsage(stdout);
        return exitSuccess;
    }
    if (first == "--json") {
        return args.size() == 1 ? list(store, true) : usageError("--json takes no argument");
    }
    if (first == "resend") {
        // The count includes the word itself: "resend 5" has 2, while "resend" alone and "resend 5
        // 6" are usage errors.
        if (args.size() != 2) {
            return usageError("resend needs one ID, or last");
        }
        return resend(store, args[1]);
    }
    if (first == "clear") {
        if (args.size() != 1) {
            return usageError("clear takes no argument");
        }
        try {
            // Counted first, since nothing is left to count afterwards. When reading throws,
            // clear() is not reached and no entry is removed.
            const std::size_t count = store.entries().size();
            store.clear();
            std::printf("history cleared: %zu entries\n", count);
        } catch (const std::exception& error) {
            return failure(error.what());
        }
        return exitSuccess;
    }
    // Only the first argument is matched, so "history last" ends here: "last" has a meaning only
    // after "resend".
    return usageError("unknown argument '" + first + "'");
}

} // namespace sorvane::cli
