// Speed of the user's text rules, the work added to every recording after the filler removal:
//
// - TextRules2000: replacements (a table of 300 entries, some of which occur) and every writing
//   style setting switched on, over a 2,000-character Japanese transcript with Latin words,
//   full-width letters, kanji numerals and mixed punctuation. Budget: 1 ms per transcript.
// - Replacements2000 and WritingStyle2000: the two halves alone.
// - TextRulesDefault2000: no rules at all, what every user without the files pays.
// - SegmentFilter2000: the segment rules over a verbose answer of the same text in 40 segments,
//   three of them dropped (one stock phrase over silence, measured by a stand-in for the audio),
//   the answer's decoding included.
// - AllTextWork2000: decoding and segment filter, then replacements and style: everything the
//   text goes through after the answer arrives, apart from the filler removal. Budget: 1 ms.
// The counter input_chars gives the transcript's length in characters.

#include "core/pipeline/GroqTranscriptionProvider.h"
#include "core/pipeline/TranscriptionSegments.h"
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

/// A verbose answer holding transcript2000() in 40 segments, and three more that the rules drop.
const std::string& verboseAnswer2000() {
    static const std::string body = [] {
        const std::string& text = transcript2000();
        std::string segments;
        std::string all;
        const std::size_t pieces = 40;
        const std::size_t step = text::graphemeCount(text) / pieces;
        std::string rest = text;
        for (std::size_t i = 0; i < pieces + 3; ++i) {
            std::string piece;
            std::string numbers = R"("no_speech_prob":0.02,"avg_logprob":-0.25,"compression_ratio":1.1)";
            if (i == 10) {
                piece = "ご視聴ありがとうございました";
            } else if (i == 20) {
                piece = "音楽";
                numbers = R"("no_speech_prob":0.9,"avg_logprob":-1.4,"compression_ratio":1.0)";
            } else if (i == 30) {
                piece = "はいはいはいはいはいはい";
                numbers = R"("no_speech_prob":0.1,"avg_logprob":-0.3,"compression_ratio":3.0)";
            } else {
                piece = i + 1 == pieces + 3 ? rest : text::graphemePrefix(rest, step);
                rest = rest.substr(piece.size());
            }
            all += piece;
            segments +=
                text::format(R"(%s{"id":%zu,"start":%zu.0,"end":%zu.0,"text":"%s",%s})",
                             segments.empty() ? "" : ",", i, i, i + 1, piece.c_str(), numbers.c_str());
        }
        return R"({"task":"transcribe","language":"Japanese","text":")" + all + R"(","segments":[)" +
               segments + "]}";
    }();
    return body;
}

void SegmentFilter2000(benchmark::State& state) {
    const std::string& body = verboseAnswer2000();
    std::size_t dropped = 0;
    for (auto _ : state) {
        const SegmentFilter::Result result =
            SegmentFilter::filter(GroqTranscriptionProvider::decodeVerboseAnswer(body),
                                  [](double start, double) { return start == 10.0; });
        dropped = result.dropped.size();
        benchmark::DoNotOptimize(result.text);
    }
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(SegmentFilter2000)->Unit(benchmark::kMicrosecond);

void AllTextWork2000(benchmark::State& state) {
    const std::string& body = verboseAnswer2000();
    const UserTextRules rules = fullRules();
    for (auto _ : state) {
        const SegmentFilter::Result result =
            SegmentFilter::filter(GroqTranscriptionProvider::decodeVerboseAnswer(body),
                                  [](double start, double) { return start == 10.0; });
        std::string out = rules.apply(result.text);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(AllTextWork2000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
