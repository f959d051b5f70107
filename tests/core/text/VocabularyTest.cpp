/*
 * Checks how a vocabulary file becomes a list of terms, how those terms become a prompt sentence
 * of limited length, and how a transcript that merely echoes the prompt is recognised. The steps
 * build on each other: parse yields the terms, prompt joins as many as fit, and isPromptBleed
 * compares a transcript with both the terms and that prompt text.
 */
#include "core/text/Vocabulary.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace sorvane;

TEST(VocabularyTest, ReadsOneTermPerLine) {
    const Vocabulary vocabulary = Vocabulary::parse("\xEF\xBB\xBF# 仕事の言葉\r\n"
                                                    "Sorvane\r\n"
                                                    "  ラーメンAPI \u3000\n"
                                                    "\n"
                                                    "#Groq\n"
                                                    "Sorvane\n"
                                                    "bad\x01term\n"
                                                    "\xFF\xFE\n"
                                                    "形態素解析");
    // File order is kept and the second Sorvane is dropped. The lines with a control character or
    // invalid UTF-8 disappear whole, while the last term needs no newline.
    EXPECT_EQ(vocabulary.terms(), (std::vector<std::string>{"Sorvane", "ラーメンAPI", "形態素解析"}));
    EXPECT_TRUE(Vocabulary::parse("").empty());
    EXPECT_TRUE(Vocabulary::parse("# only a comment\n\n \n").empty());
}

TEST(VocabularyTest, PromptIsAPunctuatedSentenceCutBetweenTerms) {
    const Vocabulary vocabulary = Vocabulary::parse("Sorvane\nラーメンAPI\n形態素解析\n");
    const Vocabulary::Prompt whole = vocabulary.prompt();
    EXPECT_EQ(whole.text, "今日の話題は、Sorvane、ラーメンAPI、形態素解析です。");
    EXPECT_EQ(whole.termCount, 3u);
    EXPECT_EQ(whole.characters, 31u);

    struct Case {
        std::size_t limit;
        const char* text;
        std::size_t terms;
    };
    // The opening takes 7 characters, the closing 3 and each separator 1. Two terms of 7 therefore
    // need 7+7+1+7+3 = 25, so a limit of 24 falls back to one term (17). Below 17 no term fits,
    // and the prompt is empty rather than a sentence without terms.
    const Case cases[] = {
        {31, "今日の話題は、Sorvane、ラーメンAPI、形態素解析です。", 3},
        {30, "今日の話題は、Sorvane、ラーメンAPIです。", 2}, // never half a term
        {25, "今日の話題は、Sorvane、ラーメンAPIです。", 2},
        {24, "今日の話題は、Sorvaneです。", 1},
        {17, "今日の話題は、Sorvaneです。", 1},
        {16, "", 0},
        {0, "", 0},
    };
    for (const Case& c : cases) {
        const Vocabulary::Prompt cut = vocabulary.prompt(c.limit);
        EXPECT_EQ(cut.text, c.text) << c.limit;
        EXPECT_EQ(cut.termCount, c.terms) << c.limit;
        EXPECT_LE(cut.characters, c.limit);
    }
    EXPECT_EQ(Vocabulary().prompt().text, "");
}

TEST(VocabularyTest, TheServiceLimitHoldsForAnyFile) {
    // 224 characters, counted as code points: a generous upper bound of the service's tokens.
    std::string file;
    // The ten one-digit terms bring the sentence to 49 characters (10 of frame, 30 of terms, 9
    // separators). Each two-digit term then adds 5, so the limit is reached long before 500 terms.
    for (int i = 0; i < 500; ++i) {
        file += "用語" + std::to_string(i) + "\n";
    }
    const Vocabulary::Prompt prompt = Vocabulary::parse(file).prompt();
    EXPECT_LE(prompt.characters, Vocabulary::maximumPromptCharacters);
    EXPECT_GT(prompt.characters, Vocabulary::maximumPromptCharacters - 8); // no room for one more
    EXPECT_LT(prompt.termCount, 500u);
    EXPECT_EQ(prompt.text.substr(prompt.text.size() - std::string("です。").size()), "です。");
}

TEST(VocabularyTest, PromptBleedIsThePromptOrNothingButTerms) {
    const Vocabulary vocabulary = Vocabulary::parse("Sorvane\nGroq\nラーメンAPI\n");
    const std::string prompt = vocabulary.prompt().text;
    struct Case {
        const char* transcript;
        bool bleed;
    };
    // Punctuation and blanks are ignored and terms may repeat. Any other leftover, such as を使う,
    // makes it real speech, and so does part of a term. The frame sentence around a different
    // topic is not bleed either, and a transcript of marks alone is not.
    const Case cases[] = {
        {"今日の話題は、Sorvane、Groq、ラーメンAPIです。", true},
        {"今日の話題は Sorvane Groq ラーメンAPI です", true},
        {"Sorvane、Groq、ラーメンAPI。", true},
        {"ラーメンAPI", true},
        {"GroqGroq Sorvane!", true},
        {"「Groq」", true},
        {"Groqを使う", false},
        {"今日の話題は天気です。", false},
        {"ラーメン", false},
        {"", false},
        {"、。", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vocabulary.isPromptBleed(c.transcript, prompt), c.bleed) << c.transcript;
    }
    EXPECT_FALSE(Vocabulary().isPromptBleed("Groq", ""));
}
