// The text matrix reader and the row printer's formatting, shared by Matrix's loading and printing
// and reached directly by the tests. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Velkar/Matrix.h"

namespace velkar::detail {

// The largest row count, and the largest token count of the first line, that a matrix can hold.
inline constexpr std::size_t kMaxTextCount = std::numeric_limits<int32_t>::max();

// Converts the longest leading decimal number of [first, last) to the nearest double, ties to
// even: an optional sign (+ or -), digits with an optional full stop and fraction (".5" and "5."
// are numbers, a lone "." is not), and an optional exponent (e or E, an optional sign and at least
// one digit; "1e" reads as 1). The words inf, infinity and nan, in any case and with an optional
// sign, read as infinity and NaN. Hexadecimal is not recognised: "0x10" reads its leading 0. A
// value too large for a double gives infinity of its sign, one too small a zero of its sign.
// Returns 0.0 when [first, last) does not begin with a number. Independent of the locale; never
// allocates. When numberEnd is given, it receives the end of the number (first when none).
double parseLeadingNumber(const char* first, const char* last, const char** numberEnd = nullptr);

// Cuts UTF-8 text into rows and tokens and converts every token with parseLeadingNumber. Lines
// end at each of U+000A, U+000B, U+000C, U+000D, U+0085, U+2028 and U+2029; tokens at each of
// U+0009, U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F and U+3000; every separator stands
// on its own, so adjacent separators enclose an empty token, which reads as 0.0. A UTF-8 byte-order
// mark at the very start is dropped. Returns nullopt when the text is not valid UTF-8, or when the
// line count or the first line's token count exceeds countLimit.
std::optional<Grid> parseMatrixText(std::string_view text, std::size_t countLimit = kMaxTextCount);

// Reads the file at path to its end (regular files, pipes and devices alike) and parses it as
// parseMatrixText does. Returns nullopt when path is empty or holds a NUL character, when the file
// cannot be opened or read (missing, a directory, no permission), and in parseMatrixText's cases.
// Reads in blocks: memory use is the grid plus a block, unless a token has no ASCII separator
// before the next block.
std::optional<Grid> loadMatrixFile(const std::string& path, std::size_t countLimit = kMaxTextCount);

// Appends the shortest text that reads back as value: "1", "0.5", "-0", "1e+20", "inf", "nan".
void appendNumberText(std::string& out, double value);

// Appends the row's message: for each of the first `columns` elements (0.0 past the row's end),
// its text and one space; then a line feed.
void appendRowMessage(std::string& out, std::span<const double> row, int32_t columns);

// Appends the entry prefix "YYYY-MM-DD HH:MM:SS.mmm program[pid:tid] " for the current local time.
void appendEntryPrefix(std::string& out);

}  // namespace velkar::detail
