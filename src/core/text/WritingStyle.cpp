#include "core/text/WritingStyle.h"

#include "core/util/Text.h"

#include <array>
#include <cstdint>
#include <optional>

namespace sorvane {

namespace {

using Text = std::u32string;
using TextView = std::u32string_view;

// ---- character classes ----

bool isKana(char32_t c) {
    // The ranges leave out the middle dot U+30FB but take in the long vowel mark U+30FC, so ー
    // counts as kana for spacing and punctuation while ・ does not.
    return (c >= 0x3041 && c <= 0x3096) || (c >= 0x309D && c <= 0x309F) || (c >= 0x30A1 && c <= 0x30FA) ||
           (c >= 0x30FC && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9D);
}

bool isKanji(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FFFF) || c == 0x3005 /* 々 */ || c == 0x3006 /* 〆 */ ||
           c == 0x3007 /* 〇 */;
}

bool isJapanese(char32_t c) {
    return isKana(c) || isKanji(c);
}

bool isASCIILetter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isASCIIDigit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool isASCIIAlnum(char32_t c) {
    return isASCIILetter(c) || isASCIIDigit(c);
}
bool isFullWidthDigit(char32_t c) {
    return c >= 0xFF10 && c <= 0xFF19;
}
bool isAnyDigit(char32_t c) {
    return isASCIIDigit(c) || isFullWidthDigit(c);
}
/// Printable ASCII other than the space: the characters of a Latin "word".
bool isASCIIGraphic(char32_t c) {
    return c > 0x20 && c < 0x7F;
}

// The half-width pair and the full-width full stop are only recognised in the input;
// restylePunctuation never writes them.
constexpr char32_t ideographicComma = U'、';
constexpr char32_t ideographicFullStop = U'。';
constexpr char32_t fullWidthComma = U'，';
constexpr char32_t fullWidthFullStop = U'．';
constexpr char32_t halfWidthIdeographicComma = U'､';
constexpr char32_t halfWidthIdeographicFullStop = U'｡';

// ---- UTF-8 ----

Text decode(std::string_view utf8) {
    Text out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    // The loop ends because decodeUTF8 moves pos forward by at least one byte, even on invalid
    // input. The byte count reserved above is an upper bound for the number of code points.
    while (pos < utf8.size()) {
        out.push_back(text::decodeUTF8(utf8, pos));
    }
    return out;
}

std::string encode(TextView text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char32_t c : text) {
        text::appendUTF8(out, c);
    }
    return out;
}

// `pos` may equal text.size(), which gives an empty piece, but must not exceed it, or substr
// throws. A tail shorter than the prefix compares unequal.
bool startsWith(TextView text, std::size_t pos, TextView prefix) {
    return text.substr(pos, prefix.size()) == prefix;
}

// ---- numbers ----

/// Counters and units a numeral may stand before, longer forms first where one is the prefix of
/// another (the longest that matches is used).
constexpr auto counters = std::to_array<std::u32string_view>({
    U"パーセント", U"メートル", U"キロメートル", U"センチ", U"ミリ", U"キロ", U"グラム", U"リットル",
    U"ドル",       U"ユーロ",   U"人目",         U"人",     U"名",   U"個",   U"本",     U"枚",
    U"冊",         U"台",       U"匹",           U"頭",     U"羽",   U"回目", U"回",     U"件",
    U"歳",         U"才",       U"円",           U"年間",   U"年生", U"年目", U"年",     U"ヶ月",
    U"か月",       U"カ月",     U"ヵ月",         U"ケ月",   U"箇月", U"月",   U"日間",   U"日目",
    U"日",         U"時間",     U"時",           U"分間",   U"分",   U"秒",   U"週間",   U"週目",
    U"週",         U"階",       U"番目",         U"番線",   U"番",   U"号",   U"度目",   U"度",
    U"割",         U"倍",       U"点",           U"杯",     U"軒",   U"社",   U"部",     U"章",
    U"文字",       U"%",
});

/// Numerals with a following word that are read as words, not as counts: they stay as written
/// unless a longer counter follows the numeral (一時 stays, 一時間 becomes 1時間).
constexpr auto idioms = std::to_array<std::u32string_view>({
    U"一人",     U"一番",     U"一部",   U"一度",     U"一時",     U"一行",     U"一本",     U"一杯",
    U"一通り",   U"一回り",   U"一日中", U"一年中",   U"一歩",     U"一発",     U"一足先",   U"一軒家",
    U"一匹狼",   U"一件落着", U"一分",   U"一日一善", U"一人前",   U"一人称",   U"二人称",   U"三人称",
    U"二度と",   U"二度目",   U"十分",   U"五分五分", U"十人十色", U"二人三脚", U"三日坊主", U"三日月",
    U"四六時中", U"百人一首", U"千円札", U"一点張り", U"一枚岩",   U"一本化",   U"一本道",   U"一割",
});

/// Kanji that may come right before a numeral that is converted (第三回, 約五人, 十二月十七日,
/// 三時十五分); any other kanji before it (数十人, 統一, 唯一) keeps the numeral as written.
constexpr std::u32string_view prefixesBeforeNumerals = U"第約計全毎各総満年月日時";

std::optional<int> digitValue(char32_t c) {
    constexpr std::u32string_view digits = U"〇一二三四五六七八九";
    if (c == U'零') {
        return 0;
    }
    // The position in `digits` is the value, so the order of that string must not change: 三 is
    // found at index 3.
    const std::size_t i = digits.find(c);
    return i == std::u32string_view::npos ? std::nullopt : std::optional<int>(static_cast<int>(i));
}

// Units that add up inside one section below 10000. They are kept apart from bigUnit because
// numeralDigits multiplies a whole finished section by a big unit.
std::optional<std::uint64_t> smallUnit(char32_t c) {
    switch (c) {
    case U'十':
        return 10;
    case U'百':
        return 100;
    case U'千':
        return 1000;
    default:
        return std::nullopt;
    }
}

std::optional<std::uint64_t> bigUnit(char32_t c) {
    switch (c) {
    case U'万':
        return 10000;
    case U'億':
        return 100000000;
    case U'兆':
        return 1000000000000;
    default:
        return std::nullopt;
    }
}

bool isNumeral(char32_t c) {
    return digitValue(c) || smallUnit(c) || bigUnit(c);
}

/// The digits of a numeral run: positional (二〇二六 → 2026) or with units (三千五百 → 3500,
/// 一万二千 → 12000); nullopt when it is not well formed.
std::optional<std::string> numeralDigits(TextView run) {
    bool hasUnit = false;
    for (const char32_t c : run) {
        hasUnit = hasUnit || smallUnit(c) || bigUnit(c);
    }
    // Without units the digits are copied one by one, so a long run cannot overflow. A leading
    // zero is refused in a run of two or more (〇五), while a lone 〇 gives "0".
    if (!hasUnit) {
        std::string digits;
        for (const char32_t c : run) {
            digits += static_cast<char>('0' + *digitValue(c));
        }
        if (digits.size() > 1 && digits.front() == '0') {
            return std::nullopt;
        }
        return digits;
    }
    std::uint64_t total = 0;
    std::uint64_t section = 0;
    std::optional<int> pending;
    // Both limits start above the largest unit of their kind, so the first unit met passes the
    // descending-order checks below.
    std::uint64_t lastSmall = 10000;
    std::uint64_t lastBig = 10000000000000;
    for (const char32_t c : run) {
        if (const auto d = digitValue(c)) {
            if (pending) {
                return std::nullopt; // 二三十
            }
            pending = *d;
        } else if (const auto unit = smallUnit(c)) {
            // Small units must fall within a section, so 十百 is refused, and so is a zero before a
            // unit (〇十). An empty `pending` does not equal 0, which lets a bare 十 through.
            if (*unit >= lastSmall || pending == 0) {
                return std::nullopt;
            }
            // A unit with no digit before it counts once: 十 is 10. In 三千五百 the section grows to
            // 3000 and then to 3500.
            section += static_cast<std::uint64_t>(pending.value_or(1)) * *unit;
            pending.reset();
            lastSmall = *unit;
        } else {
            const std::uint64_t big = *bigUnit(c);
            section += static_cast<std::uint64_t>(pending.value_or(0));
            // A big unit needs something to multiply and must be smaller than the one before it.
            // 一億二千万 gives 100000000 + 2000 × 10000 = 120000000. A section is at most 9999, so even
            // with 兆 the total fits in 64 bits.
            if (section == 0 || big >= lastBig) {
                return std::nullopt;
            }
            total += section * big;
            section = 0;
            pending.reset();
            // The next section may use 千 again after a big unit, so the small limit starts over
            // while the big one stays lowered.
            lastSmall = 10000;
            lastBig = big;
        }
    }
    total += section + static_cast<std::uint64_t>(pending.value_or(0));
    return std::to_string(total);
}

/// The length of the longest of `words` that starts at `pos`; 0 when none does.
template <typename Words> std::size_t longestWordAt(TextView text, std::size_t pos, const Words& words) {
    std::size_t longest = 0;
    for (const std::u32string_view word : words) {
        if (word.size() > longest && startsWith(text, pos, word)) {
            longest = word.size();
        }
    }
    return longest;
}

// Copies the text and replaces only whole numeral runs that pass every test below; a refused run
// is copied as written. The tests look at the input, not at `out`, so an earlier conversion does
// not affect a later one.
Text convertNumbers(TextView text) {
    Text out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isNumeral(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        // The run is taken as long as possible, so a malformed stretch such as 二三十 is judged as a
        // whole and never converted in part.
        while (end < text.size() && isNumeral(text[end])) {
            ++end;
        }
        const TextView run = text.substr(i, end - i);
        const char32_t before = i > 0 ? text[i - 1] : U'\0';
        // At the start of the text `before` is U'\0', which is not kanji, so the run may be
        // converted. In 五分五分 this test keeps the second 五, because 分 is not among the accepted
        // prefixes.
        const bool afterOtherKanji =
            isKanji(before) && prefixesBeforeNumerals.find(before) == std::u32string_view::npos;
        // A number just before (blanks between, which the spacing step may add or remove) makes
        // the run part of something else: "66 六年" stays.
        std::size_t b = i;
        while (b > 0 && text[b - 1] == U' ') {
            --b;
        }
        const bool afterDigits = b > 0 && isAnyDigit(text[b - 1]);
        const std::size_t counter = longestWordAt(text, end, counters);
        // An idiom wins only when it covers at least the run and its counter. 一人 has length 2
        // against 1 + 1 and stays; for 一時間 the idiom 一時 has length 2 against 1 + 2, so it becomes
        // 1時間.
        const bool idiom = longestWordAt(text, i, idioms) >= run.size() + counter;
        std::optional<std::string> digits;
        // A run without a counter stays, as in 三つ. The digit test also keeps 万 in 3万円, where the
        // number began before the run.
        if (counter > 0 && !afterOtherKanji && !afterDigits && !bigUnit(run.front()) && !idiom) {
            digits = numeralDigits(run);
        }
        if (digits) {
            out.append(digits->begin(), digits->end());
        } else {
            out.append(run);
        }
        // Only the run is consumed; the counter after it is copied by the following turns of the
        // loop.
        i = end;
    }
    return out;
}

// ---- ASCII width ----

Text halfWidthLatin(TextView text) {
    Text out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char32_t c = out[i];
        if (isFullWidthDigit(c) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A)) {
            // Digits and letters lie at the same distance from their ASCII forms, so one shift
            // serves all three ranges: Ａ is 0xFF21, and 0xFF21 - 0xFF10 + 0x30 = 0x41, 'A'.
            out[i] = c - 0xFF10 + U'0';
        }
    }
    // Separators inside a number: "３，０００．５" → "3,000.5".
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
        if ((out[i] == fullWidthComma || out[i] == fullWidthFullStop) && isASCIIDigit(out[i - 1]) &&
            isASCIIDigit(out[i + 1])) {
            out[i] = out[i] == fullWidthComma ? U',' : U'.';
        }
    }
    return out;
}

// ---- punctuation ----

bool isClosingOrMark(char32_t c) {
    // Commas and full stops are in the list too, so a row of marks such as 。。 gets no space
    // between its members in the ASCII style.
    constexpr std::u32string_view closing = U")]}」』）］｝〉》】〕”’、。，．,.!?！？…・：；:;";
    return closing.find(c) != std::u32string_view::npos;
}

Text restylePunctuation(TextView text, WritingStyle::Punctuation style) {
    const char32_t comma = style == WritingStyle::Punctuation::touten           ? ideographicComma
                           : style == WritingStyle::Punctuation::fullWidthComma ? fullWidthComma
                                                                                : U',';
    // The two full-width styles differ only in the comma; both end sentences with 。.
    const char32_t fullStop = style == WritingStyle::Punctuation::ascii ? U'.' : ideographicFullStop;
    const bool fullWidthTarget = style != WritingStyle::Punctuation::ascii;

    Text out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        const char32_t before = i > 0 ? text[i - 1] : U'\0';
        const char32_t after = i + 1 < text.size() ? text[i + 1] : U'\0';
        // Digits of either width count, because the width pass may be switched off and ３，０００ must
        // still keep its comma.
        const bool inNumber = isAnyDigit(before) && isAnyDigit(after);
        const bool isASCIIMark = c == U',' || c == U'.';
        std::optional<bool> isComma; // which mark of Japanese text this is, if any
        if (c == ideographicComma || c == halfWidthIdeographicComma || c == fullWidthComma) {
            isComma = true;
        } else if (c == ideographicFullStop || c == halfWidthIdeographicFullStop || c == fullWidthFullStop) {
            isComma = false;
        } else if (isASCIIMark && isJapanese(before) && after != U'.') {
            isComma = c == U',';
        }
        if (!isComma || inNumber) {
            out += c;
            continue;
        }
        const char32_t target = *isComma ? comma : fullStop;
        out += target;
        // A mark already in the chosen form keeps the blanks around it exactly as they are, which
        // helps a second styling to change nothing.
        if (target == c) {
            continue;
        }
        if (fullWidthTarget && isASCIIMark) {
            while (i + 1 < text.size() && text[i + 1] == U' ') {
                ++i; // the blank belonged to the ASCII mark
            }
        } else if (!fullWidthTarget && after != U'\0' && after != U' ' &&
                   !text::isWhitespaceOrNewline(after) && !isClosingOrMark(after)) {
            out += U' ';
        }
    }
    return out;
}

// ---- spacing between Japanese and Latin ----

Text removeLatinSpacing(TextView text) {
    Text out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Blanks at the very start have no left neighbour and are kept.
        if (text[i] == U' ' && !out.empty()) {
            std::size_t end = i;
            while (end < text.size() && text[end] == U' ') {
                ++end;
            }
            const char32_t before = out.back();
            const char32_t after = end < text.size() ? text[end] : U'\0';
            // The two ends of the whole blank run decide. When the run is kept, one blank is
            // copied and the next turn sees that blank as `before`, so the rest are copied too.
            if ((isJapanese(before) && isASCIIAlnum(after)) || (isASCIIAlnum(before) && isJapanese(after))) {
                // Stops one short, because the loop's own increment then lands on the character
                // after the blanks.
                i = end - 1;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

/// True when the run of ASCII graphic characters that contains text[pos] holds a letter.
bool wordHoldsLetter(TextView text, std::size_t pos) {
    std::size_t start = pos;
    while (start > 0 && isASCIIGraphic(text[start - 1])) {
        --start;
    }
    for (std::size_t i = start; i < text.size() && isASCIIGraphic(text[i]); ++i) {
        if (isASCIILetter(text[i])) {
            return true;
        }
    }
    return false;
}

Text addLatinSpacing(TextView text) {
    Text out;
    out.reserve(text.size() + text.size() / 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0) {
            const char32_t before = text[i - 1];
            const char32_t c = text[i];
            // Neighbours are read from the input, so an existing blank on the boundary makes both
            // tests false and no second one is added.
            const bool japaneseThenWord = isJapanese(before) && isASCIIAlnum(c) && wordHoldsLetter(text, i);
            const bool wordThenJapanese =
                isASCIIAlnum(before) && isJapanese(c) && wordHoldsLetter(text, i - 1);
            if (japaneseThenWord || wordThenJapanese) {
                out += U' ';
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace

bool WritingStyle::leavesTextUnchanged() const {
    // Compares all settings at once, so a new setting is covered without a change here provided
    // its default means "leave alone".
    return *this == WritingStyle{};
}

std::string WritingStyle::apply(std::string_view utf8) const {
    // This shortcut returns the bytes untouched, invalid UTF-8 included; decoding would replace
    // invalid bytes with U+FFFD.
    if (leavesTextUnchanged()) {
        return std::string(utf8);
    }
    Text text = decode(utf8);
    if (numbers == Numbers::digits) {
        // Each pass finishes its new string before the assignment replaces the old one, so the
        // view it was given stays valid while it reads.
        text = convertNumbers(text);
    }
    if (asciiWidth == ASCIIWidth::half) {
        // Runs before the spacing pass, which tests for ASCII letters and digits only: with both
        // on, ＡＢＣを becomes ABCを and then "ABC を".
        text = halfWidthLatin(text);
    }
    if (punctuation != Punctuation::keep) {
        text = restylePunctuation(text, punctuation);
    }
    if (latinSpacing == LatinSpacing::remove) {
        text = removeLatinSpacing(text);
    } else if (latinSpacing == LatinSpacing::add) {
        text = addLatinSpacing(text);
    }
    return encode(text);
}

// Starts from the default style and changes only fields whose value is recognised, so a bad value
// for one key does not affect the others.
WritingStyle::Reading
WritingStyle::read(const std::function<std::optional<std::string>(const std::string& key)>& value) {
    Reading reading;
    // Each key: its accepted values and what they set; an unknown value is reported and ignored.
    const auto choose = [&](const char* key, auto& field, auto choices) {
        const std::optional<std::string> raw = value(key);
        // An absent key is not a problem and adds no message, unlike an empty value, which matches
        // no choice and is reported.
        if (!raw) {
            return;
        }
        const std::string trimmed = text::trimWhitespaceAndNewlines(*raw);
        // The comparison is exact after trimming, so letter case counts.
        for (const auto& [name, setting] : choices) {
            if (trimmed == name) {
                field = setting;
                return;
            }
        }
        // Joins the choices in the order of the table, for example "half|keep". The message names
        // the key and these values but not the rejected text.
        std::string accepted;
        for (const auto& choice : choices) {
            accepted += (accepted.empty() ? "" : "|") + std::string(choice.first);
        }
        reading.problems.push_back(std::string(key) + " value not understood (one of " + accepted + ")");
    };
    using P = Punctuation;
    choose(punctuationKey, reading.style.punctuation,
           std::array<std::pair<std::string_view, P>, 4>{
               {{"、。", P::touten}, {"，。", P::fullWidthComma}, {",.", P::ascii}, {"keep", P::keep}}});
    choose(asciiWidthKey, reading.style.asciiWidth,
           std::array<std::pair<std::string_view, ASCIIWidth>, 2>{
               {{"half", ASCIIWidth::half}, {"keep", ASCIIWidth::keep}}});
    choose(latinSpacingKey, reading.style.latinSpacing,
           std::array<std::pair<std::string_view, LatinSpacing>, 3>{
               {{"remove", LatinSpacing::remove}, {"keep", LatinSpacing::keep}, {"add", LatinSpacing::add}}});
    choose(numbersKey, reading.style.numbers,
           std::array<std::pair<std::string_view, Numbers>, 2>{
               {{"keep", Numbers::keep}, {"digits", Numbers::digits}}});
    return reading;
}

} // namespace sorvane
