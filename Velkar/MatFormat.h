// fmt support for velkar::Mat, opt-in: include this header (after fmt is found by the program's
// build) to write fmt::print("{}", m) and fmt::format("{}", m). Velkar itself does not depend on
// fmt; this header needs fmt 8 or later.
#pragma once

#include <fmt/format.h>

#include "Velkar/Mat.h"

// Formats a Mat as Mat::toText() does, as operator<< writes it: one line a row ending in '\n',
// values separated by one space, each in the shortest text that reads back as the same double.
// Only the empty replacement field ("{}") is taken; any options in it are a fmt::format_error.
template <>
struct fmt::formatter<velkar::Mat> {
    constexpr auto parse(fmt::format_parse_context& context) -> decltype(context.begin()) {
        auto it = context.begin();
        if (it != context.end() && *it != '}')
            throw fmt::format_error("velkar::Mat takes no format options: write {}");
        return it;
    }

    template <class FormatContext>
    auto format(const velkar::Mat& m, FormatContext& context) const -> decltype(context.out()) {
        const std::string text = m.toText();
        return std::copy(text.begin(), text.end(), context.out());
    }
};
