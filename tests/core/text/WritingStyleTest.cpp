/*
 * Pins down the writing style settings (punctuation, letter width, spacing around Latin words,
 * kanji numbers) by running transcripts through WritingStyle::apply. One golden table drives three
 * tests: the expected results, the default style that must change nothing, and the check that
 * styling an already styled text has no further effect. The remaining tests cover reading the
 * settings through a lookup function and the handling of invalid UTF-8. The styles and the table
 * are constants built before the tests run, and no test modifies them.
 */
#include "core/text/WritingStyle.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace sorvane;

namespace {

using P = WritingStyle::Punctuation;
using W = WritingStyle::ASCIIWidth;
using S = WritingStyle::LatinSpacing;
using N = WritingStyle::Numbers;

// Settings left out stay at keep, so a style made with one argument shows the effect of that
// setting alone.
WritingStyle style(P p, W w = W::keep, S s = S::keep, N n = N::keep) {
    return WritingStyle{p, w, s, n};
}

// These constants must stay above the golden table. Objects at namespace scope in one source file
// are initialised in the order they are written, and the table copies the styles while it is being
// built.
const WritingStyle touten = style(P::touten);
const WritingStyle fullWidthComma = style(P::fullWidthComma);
const WritingStyle asciiMarks = style(P::ascii);
const WritingStyle half = style(P::keep, W::half);
const WritingStyle removeSpace = style(P::keep, W::keep, S::remove);
const WritingStyle addSpace = style(P::keep, W::keep, S::add);
const WritingStyle digits = style(P::keep, W::keep, S::keep, N::digits);
/// What a Japanese writer who wants tidy plain text would set.
const WritingStyle tidy = style(P::touten, W::half, S::remove, N::digits);
/// Technical writing: ASCII marks, half width, spaced Latin words, digits.
const WritingStyle technical = style(P::ascii, W::half, S::add, N::digits);

// The style is held by value, so each row is complete in itself. The input is a C string, which
// ends at the first NUL; text with an embedded NUL needs a test of its own.
struct Case {
    const char* input;
    WritingStyle style;
    const char* expected;
};

/// Whisper-like transcripts (as the filler removal leaves them) and what each style makes of them.
const std::vector<Case> goldenTable = {
    // punctuation 、。
    {"今日は晴れです。明日は雨です。", touten, "今日は晴れです。明日は雨です。"},
    {"今日は晴れです，明日は雨です．", touten, "今日は晴れです、明日は雨です。"},
    {"はい, そうです.", touten, "はい、そうです。"},
    {"はい,そうです.次に行きます.", touten, "はい、そうです。次に行きます。"},
    {"えっと,それで.", touten, "えっと、それで。"},
    {"ＯＫです，わかりました．", touten, "ＯＫです、わかりました。"},
    {"円周率は3.14です。", touten, "円周率は3.14です。"},
    {"人口は1,000人です.", touten, "人口は1,000人です。"},
    {"価格は１，０００円です．", touten, "価格は１，０００円です。"},
    {"example.comを開いて、Enterを押します。", touten, "example.comを開いて、Enterを押します。"},
    {"Hello, world. こんにちは.", touten, "Hello, world. こんにちは。"},
    {"そうですね...どうしよう.", touten, "そうですね...どうしよう。"},
    {"半角の｡と､も直します｡", touten, "半角の。と、も直します。"},
    {"はい、", touten, "はい、"},
    {"「はい.」と言った.", touten, "「はい。」と言った。"},
    {"本当？　はい！そうです。", touten, "本当？　はい！そうです。"},
    {"カタカナ,ひらがな.漢字.", touten, "カタカナ、ひらがな。漢字。"},
    {"", touten, ""},
    // punctuation ，。
    {"今日は晴れです、明日は雨です。", fullWidthComma, "今日は晴れです，明日は雨です。"},
    {"はい, そうです.", fullWidthComma, "はい，そうです。"},
    {"はい，そうです．", fullWidthComma, "はい，そうです。"},
    {"数字は1、2、3です。", fullWidthComma, "数字は1、2、3です。"},
    {"まず、次に、最後に。", fullWidthComma, "まず，次に，最後に。"},
    {"Sorvane, 便利です.", fullWidthComma, "Sorvane, 便利です。"},
    // punctuation ,.
    {"今日は晴れです、明日は雨です。", asciiMarks, "今日は晴れです, 明日は雨です."},
    {"はい。そうです。", asciiMarks, "はい. そうです."},
    {"「はい。」と言った。", asciiMarks, "「はい.」と言った."},
    {"はい、そうです、", asciiMarks, "はい, そうです,"},
    {"はい，そうです．", asciiMarks, "はい, そうです."},
    {"はい, そうです.", asciiMarks, "はい, そうです."},
    {"それで。。。", asciiMarks, "それで..."},
    {"3。5", asciiMarks, "3。5"},
    {"はい。\n次です。", asciiMarks, "はい.\n次です."},
    {"本当？はい。", asciiMarks, "本当？はい."},
    // ascii-width=half
    {"ＡＩを使います。", half, "AIを使います。"},
    {"ｉＰｈｏｎｅ１５を買った。", half, "iPhone15を買った。"},
    {"２０２６年１２月", half, "2026年12月"},
    {"価格は１，０００円です。", half, "価格は1,000円です。"},
    {"３．５倍です。", half, "3.5倍です。"},
    {"本当？　はい！", half, "本当？　はい！"},
    {"（ＯＫ）です。", half, "（OK）です。"},
    {"１，２，３", half, "1,2,3"},
    {"ＡＢＣ，ＤＥＦ", half, "ABC，DEF"},
    {"すでに半角のABCです。", half, "すでに半角のABCです。"},
    {"ｚｚｚ", half, "zzz"},
    // space-between-japanese-and-latin=remove
    {"Sorvane を使います。", removeSpace, "Sorvaneを使います。"},
    {"これは iPhone 15 です。", removeSpace, "これはiPhone 15です。"},
    {"GPT  で書く", removeSpace, "GPTで書く"},
    {"5 人です。", removeSpace, "5人です。"},
    {"Hello world", removeSpace, "Hello world"},
    {"「 AI 」です", removeSpace, "「 AI 」です"},
    {"はい です", removeSpace, "はい です"},
    {"はい、 AI です。", removeSpace, "はい、 AIです。"},
    {"ＡＩ を使う", removeSpace, "ＡＩ を使う"},
    // space-between-japanese-and-latin=add
    {"Sorvaneを使います。", addSpace, "Sorvane を使います。"},
    {"これはiPhone15です。", addSpace, "これは iPhone15 です。"},
    {"2026年12月17日", addSpace, "2026年12月17日"},
    {"5GBの容量", addSpace, "5GB の容量"},
    {"A4サイズの紙", addSpace, "A4 サイズの紙"},
    {"「AI」と言った", addSpace, "「AI」と言った"},
    {"Sorvane を使う", addSpace, "Sorvane を使う"},
    {"example.comを開く", addSpace, "example.com を開く"},
    {"3.5倍", addSpace, "3.5倍"},
    {"ラーメンAPIです", addSpace, "ラーメン API です"},
    {"ＡＩを使う", addSpace, "ＡＩを使う"},
    // numbers=digits
    {"三人で行きました。", digits, "3人で行きました。"},
    {"二十歳になりました。", digits, "20歳になりました。"},
    {"会議は三時からです。", digits, "会議は3時からです。"},
    {"百円ショップで買った。", digits, "100円ショップで買った。"},
    {"三千五百円です。", digits, "3500円です。"},
    {"一万二千人が来た。", digits, "12000人が来た。"},
    {"二〇二六年です。", digits, "2026年です。"},
    {"十二月十七日", digits, "12月17日"},
    {"二〇二六年一月一日の三時十五分", digits, "2026年1月1日の3時15分"},
    {"五分間待って。", digits, "5分間待って。"},
    {"一時間かかる。", digits, "1時間かかる。"},
    {"一人で行く。", digits, "一人で行く。"},
    {"一番好きです。", digits, "一番好きです。"},
    {"一部の人", digits, "一部の人"},
    {"数十人が来た。", digits, "数十人が来た。"},
    {"何百回も言った。", digits, "何百回も言った。"},
    {"十分です。", digits, "十分です。"},
    {"二度と行かない。", digits, "二度と行かない。"},
    {"一時的な問題", digits, "一時的な問題"},
    {"第三回の会議", digits, "第3回の会議"},
    {"約五人", digits, "約5人"},
    {"統一された", digits, "統一された"},
    {"唯一の方法", digits, "唯一の方法"},
    {"九州に行く", digits, "九州に行く"},
    {"一緒に行こう", digits, "一緒に行こう"},
    {"万人向け", digits, "万人向け"},
    {"三つあります。", digits, "三つあります。"},
    {"四六時中考えている", digits, "四六時中考えている"},
    {"十人十色です", digits, "十人十色です"},
    {"二人で行く", digits, "2人で行く"},
    {"一人目と二人目", digits, "1人目と2人目"},
    {"二十三メートル", digits, "23メートル"},
    {"三十パーセント", digits, "30パーセント"},
    {"二十二十人", digits, "二十二十人"},
    {"三ヶ月ぶり", digits, "3ヶ月ぶり"},
    {"二日目の朝", digits, "2日目の朝"},
    {"千葉に住んでいる", digits, "千葉に住んでいる"},
    {"一杯飲もう", digits, "一杯飲もう"},
    {"ver2 三人", digits, "ver2 三人"},
    // several at once
    {"えっと,ｉＰｈｏｎｅ を三台買いました.", tidy, "えっと、iPhoneを3台買いました。"},
    {"Sorvane で二十分 話した．", tidy, "Sorvaneで20分 話した。"},
    {"ＧＰＴ ４ は便利です，一番好き．", tidy, "GPT 4は便利です、一番好き。"},
    {"会議は十時から、場所は３Ｆです。", tidy, "会議は10時から、場所は3Fです。"},
    {"Sorvaneを使って三人で話した。", technical, "Sorvane を使って3人で話した."},
    {"ＡＰＩキーを設定しました、次にテストです。", technical, "API キーを設定しました, 次にテストです."},
    {"バージョン２．５にしました。", technical, "バージョン2.5にしました."},
    {"例えばＡＩ、ＭＬ、ＤＬです。", technical, "例えば AI, ML, DL です."},
};

// Builds the full product of the settings, 4 × 2 × 3 × 2 = 48 styles. A value added to one of the
// enumerations must be added to its list here, or the styling-twice test will not cover it.
std::vector<WritingStyle> everyStyle() {
    std::vector<WritingStyle> styles;
    for (P p : {P::keep, P::touten, P::fullWidthComma, P::ascii}) {
        for (W w : {W::keep, W::half}) {
            for (S s : {S::keep, S::remove, S::add}) {
                for (N n : {N::keep, N::digits}) {
                    styles.push_back(style(p, w, s, n));
                }
            }
        }
    }
    return styles;
}

} // namespace

// Context decides whether a character changes. A comma or full stop after Japanese is converted,
// but the ones in 1,000, 3.14 and "Hello, world." stay. 一万二千 is added up to 12000, while 二〇二六 is
// read digit by digit as 2026. Numerals inside fixed words (一番, 十人十色), after a vague prefix (数十人)
// or in a malformed run (二十二十人) are left alone.
TEST(WritingStyleTest, GoldenTable) {
    for (const Case& c : goldenTable) {
        // The rows with several settings also show how the steps interact. Alone, the remove
        // setting keeps the blank in "ＡＩ を", because full-width letters do not count as Latin
        // there; combined with half width, "ｉＰｈｏｎｅ を" loses it, so the width must be settled
        // before the spacing. The input is printed because every row fails at this same line.
        EXPECT_EQ(c.style.apply(c.input), c.expected) << "[" << c.input << "]";
    }
}

TEST(WritingStyleTest, TheDefaultStyleLeavesEveryTextAsItIs) {
    const WritingStyle standard;
    EXPECT_TRUE(standard.leavesTextUnchanged());
    for (const Case& c : goldenTable) {
        // The inputs were chosen to provoke changes, which makes them a strict check that the
        // default leaves text alone.
        EXPECT_EQ(standard.apply(c.input), c.input);
    }
    // Even an invalid byte must come back as it was, whereas a style that does work replaces it
    // with U+FFFD.
    EXPECT_EQ(standard.apply("\xFF invalid"), "\xFF invalid");
}

TEST(WritingStyleTest, StylingTwiceEqualsStylingOnce) {
    // Every input of the table under every combination of the four settings.
    std::vector<std::string> inputs;
    for (const Case& c : goldenTable) {
        inputs.emplace_back(c.input);
    }
    // Runs of marks and blanks in which one conversion can create the context for another, the
    // likeliest place for a second pass to differ from the first.
    inputs.emplace_back("はい. . , ,, 。。、、 ,. ., 1.2.3 ３．４ a.b は.a");
    inputs.emplace_back("  Sorvane  を  三  人  で   ");
    // Found by fuzzing: the spacing step put a blank between a number and a numeral, which the
    // numbers step then no longer saw as one number.
    inputs.emplace_back("space-66六年");
    for (const WritingStyle& s : everyStyle()) {
        for (const std::string& input : inputs) {
            const std::string once = s.apply(input);
            // Compares with the first result, not with a fixed text, so it holds for rows whose
            // outcome under this style is listed nowhere.
            EXPECT_EQ(s.apply(once), once) << "[" << input << "] styled once: [" << once << "]";
        }
    }
}

TEST(WritingStyleTest, ReadsTheSettingsAndReportsValuesItDoesNotKnow) {
    // Stands in for the settings store: a key missing from the map gives an empty optional, which
    // must mean the default and not a problem. The inner lambda refers to the map by reference,
    // which is valid only until readFrom returns.
    const auto readFrom = [](std::map<std::string, std::string> values) {
        return WritingStyle::read([&](const std::string& key) -> std::optional<std::string> {
            const auto it = values.find(key);
            return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    };
    EXPECT_EQ(readFrom({}).style, WritingStyle{});
    EXPECT_TRUE(readFrom({}).problems.empty());

    const WritingStyle::Reading all = readFrom({{"punctuation", "，。"},
                                                {"ascii-width", "half"},
                                                {"space-between-japanese-and-latin", "add"},
                                                {"numbers", "digits"}});
    EXPECT_EQ(all.style, style(P::fullWidthComma, W::half, S::add, N::digits));
    EXPECT_TRUE(all.problems.empty());

    EXPECT_EQ(readFrom({{"punctuation", "、。"}}).style.punctuation, P::touten);
    EXPECT_EQ(readFrom({{"punctuation", ",."}}).style.punctuation, P::ascii);
    EXPECT_EQ(readFrom({{"punctuation", "keep"}}).style.punctuation, P::keep);
    EXPECT_EQ(readFrom({{"space-between-japanese-and-latin", "remove"}}).style.latinSpacing, S::remove);

    const WritingStyle::Reading wrong =
        readFrom({{"punctuation", "。、"}, {"numbers", "Digits"}, {"ascii-width", "half"}});
    // Each setting is judged separately. The two bad values fall back to keep, while the valid
    // half width is still applied. Values are case-sensitive, so "Digits" is refused.
    EXPECT_EQ(wrong.style, style(P::keep, W::half));
    ASSERT_EQ(wrong.problems.size(), 2u);
    // Problems come in the reader's own order, punctuation before numbers, although the map sorts
    // its keys the other way round.
    EXPECT_EQ(wrong.problems[0], "punctuation value not understood (one of 、。|，。|,.|keep)");
    EXPECT_EQ(wrong.problems[1], "numbers value not understood (one of keep|digits)");
}

TEST(WritingStyleTest, InvalidUTF8ComesOutValid) {
    // The full stop stays ASCII because the character before it is now U+FFFD, not Japanese;
    // compare はい.そう, where it would become 。
    EXPECT_EQ(touten.apply("はい\xFF.そう"), "はい\uFFFD.そう");
    // The explicit lengths keep the NUL inside the strings: 3 bytes for each full-width letter
    // plus 1 makes 7, and 3 once both letters are a single byte. Styling must not stop at the NUL.
    EXPECT_EQ(half.apply(std::string("Ａ\0Ｂ", 7)), std::string("A\0B", 3));
}
