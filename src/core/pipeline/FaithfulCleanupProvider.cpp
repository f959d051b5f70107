/*
 * Cleans a transcript twice, by rules and by chat, and returns the chat answer only when it stays
 * close enough to the rule-based text. The rule-based result serves both as the yardstick for
 * judging the answer and as the fallback. judge runs pattern checks first and a bounded edit
 * distance last, and the first check that fails names the rejection. A rejection or a failed chat
 * call is reported to the observer, if there is one, and does not reach the caller as an error.
 */
#include "core/pipeline/FaithfulCleanupProvider.h"

#include "core/text/DeliverableText.h"
#include "core/util/Text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

namespace sorvane {

namespace {

// Lets lengths and distances count code points rather than bytes, so replacing "あ" (three bytes)
// costs 1. The loop relies on decodeUTF8 to move pos forward.
std::u32string codePoints(std::string_view utf8) {
    std::u32string out;
    for (std::size_t pos = 0; pos < utf8.size();) {
        out.push_back(text::decodeUTF8(utf8, pos));
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

/// Words a chat model writes about the text rather than the text itself.
constexpr std::array<std::string_view, 16> explanationMarkers = {
    "修正",   "以下", "説明",    "注：",   "注:",   "清書",        "整形",          "文字起こし",
    "変更点", "補足", "Here is", "Here's", "Note:", "Explanation", "transcription", "Sure",
};

/// Markup a dictated text never holds.
bool holdsMarkup(std::string_view text) {
    if (contains(text, "```") || contains(text, "**")) {
        return true;
    }
    // Writing i + 1 < size() rather than i < size() - 1 keeps empty text from wrapping around. A
    // "<" needs a slash or a letter after it, so "a < b" passes, and "#" counts only at the start
    // of a line, so "C#" does too.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const char next = text[i + 1];
        if (text[i] == '<' && (next == '/' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))) {
            return true;
        }
        if (text[i] == '\n' && next == '#') {
            return true;
        }
    }
    // The loop finds "#" only after a line feed, so the first character needs its own test.
    return !text.empty() && text.front() == '#';
}

bool endsWithQuestionMark(std::string_view text) {
    const std::string_view trimmed = text::trimmedWhitespaceAndNewlines(text);
    return trimmed.ends_with("?") || trimmed.ends_with("？");
}

} // namespace

FaithfulCleanupProvider::FaithfulCleanupProvider(std::unique_ptr<CleanupProvider> chat,
                                                 std::unique_ptr<CleanupProvider> ruleBased,
                                                 Observer observer)
    : chat_(std::move(chat)), ruleBased_(std::move(ruleBased)), observer_(std::move(observer)) {
    // Tests the members because the parameters have already been moved from. The observer may be
    // empty; clean checks it before the call.
    if (!chat_ || !ruleBased_) {
        throw std::invalid_argument("FaithfulCleanupProvider needs a chat and a rule-based cleanup");
    }
}

std::string FaithfulCleanupProvider::clean(const std::string& transcript, const std::string& prompt) const {
    // Runs outside the try: without this text there is nothing to fall back on, so its exceptions
    // go to the caller.
    std::string ruleBasedText = ruleBased_->clean(transcript, prompt);
    std::optional<Report> rejected;
    std::string answer;
    try {
        answer = chat_->clean(transcript, prompt);
        rejected = judge(ruleBasedText, answer);
    } catch (const std::exception& error) {
        // A throwing chat call becomes an ordinary rejection, with the exception's text as its
        // detail.
        rejected = Report{Rejection::failed, error.what()};
    } catch (...) {
        rejected = Report{Rejection::failed, "unknown error"};
    }
    if (!rejected) {
        return answer;
    }
    if (observer_) {
        observer_(*rejected);
    }
    return ruleBasedText;
}

// The checks for additions reject only what the rule-based text lacks, so a speaker who dictates
// "Note:" does not lose the chat answer for it.
std::optional<FaithfulCleanupProvider::Report> FaithfulCleanupProvider::judge(std::string_view ruleBasedText,
                                                                              std::string_view answer) {
    if (DeliverableText::holdsControls(answer) && !DeliverableText::holdsControls(ruleBasedText)) {
        return Report{Rejection::addedControls, ""};
    }
    if (holdsMarkup(answer) && !holdsMarkup(ruleBasedText)) {
        return Report{Rejection::addedMarkup, ""};
    }
    // The search is case-sensitive and matches inside words: "Surely" holds "Sure", "sure" does
    // not.
    for (const std::string_view marker : explanationMarkers) {
        if (contains(answer, marker) && !contains(ruleBasedText, marker)) {
            return Report{Rejection::addedExplanation, ""};
        }
    }
    // Only the answer is trimmed, so a line feed at its end is not taken for an added line.
    if (DeliverableText::holdsLineBreak(text::trimmedWhitespaceAndNewlines(answer)) &&
        !DeliverableText::holdsLineBreak(ruleBasedText)) {
        return Report{Rejection::addedLines, ""};
    }
    // A question that comes back without its question mark was probably answered; a mark the chat
    // adds is not tested here.
    if (endsWithQuestionMark(ruleBasedText) && !endsWithQuestionMark(answer)) {
        return Report{Rejection::answeredQuestion, ""};
    }
    // The bound grows with the rule-based text, not with the answer, so a long answer cannot earn
    // itself more room. minimumDistanceBound keeps short texts from getting a bound near zero.
    const std::size_t length = codePoints(ruleBasedText).size();
    const auto bound =
        std::max(minimumDistanceBound,
                 static_cast<std::size_t>(std::floor(distanceBoundRatio * static_cast<double>(length))));
    const std::size_t distance = editDistance(ruleBasedText, answer, bound);
    if (distance > bound) {
        // Gives the bound rather than the distance, because editDistance stops counting past the
        // limit.
        return Report{Rejection::tooDifferent, "distance above bound=" + std::to_string(bound)};
    }
    return std::nullopt;
}

// Levenshtein distance in code points, exact up to limit and limit + 1 for anything above: "cat"
// and "cart" give 1.
std::size_t FaithfulCleanupProvider::editDistance(std::string_view a, std::string_view b, std::size_t limit) {
    const std::u32string x = codePoints(a);
    const std::u32string y = codePoints(b);
    // The sizes are unsigned, so the smaller is subtracted from the larger. Each insertion or
    // deletion changes the length by one, which makes the gap a lower bound of the distance.
    const std::size_t gap = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
    if (gap > limit) {
        return limit + 1;
    }
    // Two rows of the table; a row whose best cell is past the limit ends the count.
    std::vector<std::size_t> previous(y.size() + 1);
    std::vector<std::size_t> current(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) {
        // Row 0: reaching the first j code points of y from nothing takes j insertions.
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= x.size(); ++i) {
        current[0] = i;
        std::size_t best = current[0];
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            best = std::min(best, current[j]);
        }
        // Later rows build on this one without lowering its minimum, so the final distance must
        // pass the limit too.
        if (best > limit) {
            return limit + 1;
        }
        // After the swap, previous holds the row just finished, which is why the result is read
        // from it.
        std::swap(previous, current);
    }
    // A row can have a cell within the limit while its last cell is past it, so the result is
    // capped here as well.
    return std::min(previous[y.size()], limit + 1);
}

std::string_view FaithfulCleanupProvider::rawValue(Rejection rejection) {
    switch (rejection) {
    case Rejection::failed:
        return "failed";
    case Rejection::tooDifferent:
        return "too-different";
    case Rejection::answeredQuestion:
        return "answered-question";
    case Rejection::addedMarkup:
        return "added-markup";
    case Rejection::addedExplanation:
        return "added-explanation";
    case Rejection::addedLines:
        return "added-lines";
    case Rejection::addedControls:
        return "added-controls";
    }
    // Reached only by a value outside the listed enumerators. Without a default label, compilers
    // can warn when a new one is not handled.
    return "unknown";
}

} // namespace sorvane
