// The text form of a number as the loader reads it. Not installed.
#pragma once

namespace velkar::text {

// Converts the longest leading decimal number of [first, last) to the nearest double, ties to
// even: an optional sign (+ or -), digits with an optional full stop and fraction (".5" and "5."
// are numbers, a lone "." is not), and an optional exponent (e or E, an optional sign and at least
// one digit; "1e" reads as 1). The words inf, infinity and nan, in any case and with an optional
// sign, read as infinity and NaN. Hexadecimal is not recognised: "0x10" reads its leading 0. A
// value too large for a double gives infinity of its sign, one too small a zero of its sign.
// Returns 0.0 when [first, last) does not begin with a number. Independent of the locale; never
// allocates. When numberEnd is given, it receives the end of the number (first when none).
double parseLeadingNumber(const char* first, const char* last, const char** numberEnd = nullptr);

}  // namespace velkar::text
