// The row printer: shortest round-trip texts and the entry prefix of the standard-error log.
#include "Velkar/text/printer.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Velkar/detail/grid.h"

namespace velkar::text {

using detail::elementOrZero;
using detail::extent;

void appendNumberText(std::string& out, double value) {
    // Which NaN an operation gives where two NaNs meet is not fixed (IEEE 754 leaves its sign and
    // payload open, and the kernel sets differ), so every NaN prints alike.
    if (std::isnan(value)) {
        out.append("nan");
        return;
    }
    char text[32];  // the longest shortest form, "-2.2250738585072014e-308", has 24 characters
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void appendRowMessage(std::string& out, std::span<const double> row, int32_t columns) {
    const std::size_t count = extent(columns);
    for (std::size_t c = 0; c < count; ++c) {
        appendNumberText(out, elementOrZero(row, c));
        out.push_back(' ');
    }
    out.push_back('\n');
}

void appendEntryPrefix(std::string& out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const int length =
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    out.append(stamp, static_cast<std::size_t>(std::clamp(length, 0, int{sizeof stamp} - 1)));
    out.append(program_invocation_short_name);
    char ids[48];
    const int idLength = std::snprintf(ids, sizeof ids, "[%ld:%ld] ", static_cast<long>(::getpid()),
                                       static_cast<long>(::gettid()));
    out.append(ids, static_cast<std::size_t>(std::clamp(idLength, 0, int{sizeof ids} - 1)));
}

}  // namespace velkar::text
