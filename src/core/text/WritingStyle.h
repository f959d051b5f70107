#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

/// How the user writes Japanese: the four settings.ini keys below. Every setting's default leaves
/// the transcript as the service wrote it.
///
///     punctuation=、。        (or ，。 or ,.)   the comma and full stop every sentence gets
///     ascii-width=half                          full-width Latin letters and digits to ASCII
///     space-between-japanese-and-latin=remove   (or add)
///     numbers=digits                            三人 → 3人, 二十歳 → 20歳; 一人, 一番, 数十 stay
///
/// Styling is idempotent: styling a styled text again changes nothing.
struct WritingStyle {
    enum class Punctuation { keep, touten /* 、。 */, fullWidthComma /* ，。 */, ascii /* ,. */ };
    enum class ASCIIWidth { keep, half };
    enum class LatinSpacing { keep, remove, add };
    enum class Numbers { keep, digits };

    Punctuation punctuation = Punctuation::keep;
    ASCIIWidth asciiWidth = ASCIIWidth::keep;
    LatinSpacing latinSpacing = LatinSpacing::keep;
    Numbers numbers = Numbers::keep;

    static constexpr const char* punctuationKey = "punctuation";
    static constexpr const char* asciiWidthKey = "ascii-width";
    static constexpr const char* latinSpacingKey = "space-between-japanese-and-latin";
    static constexpr const char* numbersKey = "numbers";

    /// True when apply() returns every text unchanged.
    bool leavesTextUnchanged() const;

    /// The styled text. The steps, in this order:
    /// - numbers: a run of kanji numerals directly followed by a counter or unit (人, 歳, 円, 時間,
    ///   メートル, ...) becomes Arabic digits, unless the run follows another kanji (数十人; 第, 約
    ///   and the date and time words excepted), starts with 万/億/兆, is not a well-formed numeral, or the
    ///   words are an idiom (一人, 一番, 一部, 十分, 二度と, ...);
    /// - ascii-width: full-width A–Z, a–z, 0–9 become ASCII, and so do a full-width comma or full
    ///   stop between two digits; full-width Japanese punctuation stays;
    /// - punctuation: every comma and full stop of Japanese text takes the chosen form. An ASCII
    ///   ',' or '.' counts as Japanese punctuation only right after a kana or kanji (and not as
    ///   part of "..."); a comma or full stop between two digits is part of the number and stays.
    ///   Full-width marks swallow the blanks that followed an ASCII mark; ASCII marks get one space
    ///   before a following word;
    /// - latin spacing: blanks between a kana or kanji and an ASCII letter or digit are removed,
    ///   or one space is put between a kana or kanji and an adjacent ASCII word that holds a
    ///   letter (Sorvaneを → Sorvane を; 2026年 stays).
    /// Invalid UTF-8 comes out as U+FFFD.
    std::string apply(std::string_view text) const;

    struct Reading;
    /// The style of a settings file, with one line for each value not understood (that setting is
    /// then left at its default). `value` returns a key's value, nullopt when the key is absent.
    static Reading read(const std::function<std::optional<std::string>(const std::string& key)>& value);

    friend bool operator==(const WritingStyle&, const WritingStyle&) = default;
};

struct WritingStyle::Reading {
    WritingStyle style;
    std::vector<std::string> problems;
};

} // namespace sorvane
