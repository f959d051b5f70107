// Speed of the user's text rules, the work added to every recording after the filler removal:
//
// - TextRules2000: replacements (a table of 300 entries, some of which occur) and every writing
//   style setting switched on, over a 2,000-character Japanese transcript with Latin words,
//   full-width letters, kanji numerals and mixed punctuation. Budget: 1 ms per transcript.
// - Replacements2000 and WritingStyle2000: the two halves alone.
// - TextRulesDefault2000: no rules at all, what every user without the files pays.
// The counter input_chars gives the transcript's length in characters.

#include "core/text/UserTextRules.h"
#include "core/util/Text.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace sorvane;

const std::string& transcript2000() {
    static const std::string text = [] {
        const std::string sentence =
            "えっと,そるべいん を使って三人で二十分 話しました．ＡＰＩキーは１，０００円です、"
            "iPhoneで十二月十七日に一番 早く届いた.";
        std::string t;
        while (text::graphemeCount(t) < 2000) {
            t += sentence;
        }
        return text::graphemePrefix(t, 2000);
    }();
    return text;
}

UserTextRules fullRules() {
    std::string table = "そるべいん\tSorvane\nえーあい\tAI\nキー\tkey\n";
    for (int i = 0; i < 300; ++i) {
        table += "用語" + std::to_string(i) + "\t term" + std::to_string(i) + "\n";
    }
    UserTextRules rules;
    rules.replacements = Replacements::parse(table);
    rules.style = WritingStyle{WritingStyle::Punctuation::touten, WritingStyle::ASCIIWidth::half,
                               WritingStyle::LatinSpacing::add, WritingStyle::Numbers::digits};
    return rules;
}

void run(benchmark::State& state, const UserTextRules& rules) {
    const std::string& input = transcript2000();
    for (auto _ : state) {
        std::string out = rules.apply(input);
        benchmark::DoNotOptimize(out);
    }
    state.counters["input_chars"] = static_cast<double>(text::graphemeCount(input));
}

void TextRules2000(benchmark::State& state) {
    run(state, fullRules());
}
BENCHMARK(TextRules2000)->Unit(benchmark::kMicrosecond);

void Replacements2000(benchmark::State& state) {
    UserTextRules rules = fullRules();
    rules.style = WritingStyle{};
    run(state, rules);
}
BENCHMARK(Replacements2000)->Unit(benchmark::kMicrosecond);

void WritingStyle2000(benchmark::State& state) {
    UserTextRules rules = fullRules();
    rules.replacements = Replacements{};
    run(state, rules);
}
BENCHMARK(WritingStyle2000)->Unit(benchmark::kMicrosecond);

void TextRulesDefault2000(benchmark::State& state) {
    run(state, UserTextRules{});
}
BENCHMARK(TextRulesDefault2000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
