// Random text for the loader's differential tests: every separator, odd tokens, non-ASCII
// characters, special values in every notation and, when asked, bytes that are not valid UTF-8.
#pragma once

#include <charconv>
#include <iterator>
#include <random>
#include <string>

#include "test_util.h"

namespace velkar::test {

// Random text rich in every separator, odd tokens, non-ASCII characters and, when asked, bytes
// that are not valid UTF-8.
inline std::string randomText(std::mt19937_64& rng, std::size_t tokens, bool invalid) {
    // Entries are drawn with equal odds, so repeating one is how it gets more weight: the plain
    // space holds 3 of the 21 places and "\n" holds 2. "\r\n" is an entry of its own beside the
    // lone "\r" and "\n", so text can hold the pair as well as each half.
    static const char* const kSeparators[] = {" ",
                                              " ",
                                              " ",
                                              "\t",
                                              "\n",
                                              "\n",
                                              "\r",
                                              "\r\n",
                                              "\v",
                                              "\f",
                                              "\xC2\x85",
                                              "\xE2\x80\xA8",
                                              "\xE2\x80\xA9",
                                              "\xC2\xA0",
                                              "\xE1\x9A\x80",
                                              "\xE2\x80\x80",
                                              "\xE2\x80\x84",
                                              "\xE2\x80\x8A",
                                              "\xE2\x80\xAF",
                                              "\xE2\x81\x9F",
                                              "\xE3\x80\x80"};
    // The two empty entries put no characters between two separators, so runs of separators arise
    // without a case of their own. The entry ending in "5" is split into two literals because a
    // hex escape takes every hex digit after it and would swallow the 5. The long decimals sit at
    // rounding limits: 2.4703282292062327e-324 lies just under half the smallest subnormal and
    // rounds to 0, the next entry lies just over and rounds up to it, and 9007199254740993 is 2^53
    // + 1, which no double holds.
    static const char* const kOdd[] = {"",
                                       "",
                                       "x",
                                       "12abc",
                                       "1e",
                                       "1e+",
                                       ".",
                                       "+",
                                       "-",
                                       "-0",
                                       "+-1",
                                       "++2",
                                       "0x1p3",
                                       "-0X10",
                                       ".5",
                                       "5.",
                                       "inf",
                                       "-Infinity",
                                       "NaN",
                                       "-nan(7)",
                                       "1e999",
                                       "-1e-999",
                                       "2,5",
                                       "1.5.5",
                                       "\xE2\x80\x8B",
                                       "3\xC3\xA9",
                                       "\xF0\x9F\x98\x80",
                                       "4\xE1\xA0\x8E",
                                       ("\xEF\xBB\xBF"
                                        "5"),
                                       "2.4703282292062327e-324",
                                       "2.4703282292062328e-324",
                                       "1.7976931348623159e308",
                                       "9007199254740993",
                                       "1e-320",
                                       "00000000000000000000001.5",
                                       "+.7e-3"};
    static const char* const kInvalid[] = {
        "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\xFF"};
    // Seeding from rng costs one draw and makes the numbers follow from the caller's generator, so
    // no second seed is needed.
    SpecialValues values(rng());
    std::string text;
    // This comes before any token or separator, so these bytes stand at the very start of the
    // text; the odd token that begins with the same bytes can put them further in.
    if (rng() % 8 == 0) text += "\xEF\xBB\xBF";
    for (std::size_t i = 0; i < tokens; ++i) {
        // Separators go between tokens only: 4 tokens give 3 of them, and 0 tokens give none here.
        if (i > 0) text += kSeparators[rng() % std::size(kSeparators)];
        if (rng() % 3 == 0) {
            text += kOdd[rng() % std::size(kOdd)];
        } else {
            // The shortest form of a double needs at most 24 characters and fits. Fixed notation
            // may not: 1e300 takes 301 digits.
            char buf[32];
            const double v = values();
            const auto r = (rng() % 4 == 0)
                               ? std::to_chars(buf, buf + 32, v, std::chars_format::fixed)
                               : std::to_chars(buf, buf + 32, v);
            // When the number does not fit, the buffer's contents are unspecified, so nothing is
            // appended. The token is then empty and the separators around it meet, as with an
            // empty odd token.
            if (r.ec == std::errc()) text.append(buf, r.ptr);
        }
    }
    if (rng() % 4 == 0) text += kSeparators[rng() % std::size(kSeparators)];
    // The + 1 lets the bytes land after the last character and keeps the divisor above zero when
    // the text is empty. The position counts bytes, so it may split a multi-byte character. Doing
    // this last means the flag changes none of the earlier draws: from the same generator state,
    // the text is the valid one with one sequence inserted.
    if (invalid) text.insert(rng() % (text.size() + 1), kInvalid[rng() % std::size(kInvalid)]);
    return text;
}

}  // namespace velkar::test
