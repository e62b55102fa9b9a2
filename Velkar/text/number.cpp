// Reading a decimal number: std::from_chars, with a leading plus sign and values out of range.
#include "Velkar/text/number.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace velkar::text {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a decimal number in [first, last) that std::from_chars found out of range: it is
// either too large (at least 1.7e308) or too small (below 2.5e-324), so the decimal exponent of its
// first significant digit tells which, and the sign says which infinity or zero.
double outOfRangeValue(const char* first, const char* last) {
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '-' || *first == '+')) ++first;
    constexpr int64_t kSaturated = int64_t{1} << 50;
    int64_t integerDigits = 0;  // significant digits before the point
    int64_t leadingZeros = 0;   // zeros after the point before the first significant digit
    bool significant = false;
    for (; first != last && isDigit(*first); ++first) {
        if (significant || *first != '0') {
            significant = true;
            integerDigits = std::min(integerDigits + 1, kSaturated);
        }
    }
    if (first != last && *first == '.') {
        for (++first; first != last && isDigit(*first); ++first) {
            if (significant) continue;
            if (*first == '0')
                leadingZeros = std::min(leadingZeros + 1, kSaturated);
            else
                significant = true;
        }
    }
    int64_t exponent = 0;
    if (first != last && (*first == 'e' || *first == 'E')) {
        ++first;
        const bool negativeExponent = first != last && *first == '-';
        if (first != last && (*first == '-' || *first == '+')) ++first;
        for (; first != last && isDigit(*first); ++first)
            exponent = std::min(exponent * 10 + (*first - '0'), kSaturated);
        if (negativeExponent) exponent = -exponent;
    }
    const int64_t magnitude = integerDigits > 0 ? integerDigits - 1 : -(leadingZeros + 1);
    const bool tooLarge = magnitude + exponent >= 0;
    const double result = tooLarge ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -result : result;
}

}  // namespace

double parseLeadingNumber(const char* first, const char* last, const char** numberEnd) {
    const char* start = first;
    if (start != last && *start == '+') {
        ++start;
        // from_chars takes a minus sign but no plus sign, so "+-1" must be refused here.
        if (start != last && (*start == '-' || *start == '+')) start = last;
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(start, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) value = outOfRangeValue(start, ptr);
    const bool found = ec == std::errc() || ec == std::errc::result_out_of_range;
    if (numberEnd != nullptr) *numberEnd = found ? ptr : first;
    return found ? value : 0.0;
}

}  // namespace velkar::text
