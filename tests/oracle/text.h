// The plain text loader the tests compare the library's with: decode the whole text to code
// points, cut it at each separator, and convert each token on its own with strtod in the C locale.
#pragma once

#include <locale.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Velkar/Matrix.h"

namespace velkar::oracle {

inline std::optional<std::u32string> decodeUtf8(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char c = b(0);
        std::size_t n;
        char32_t cp;
        char32_t least;
        if (c < 0x80) {
            n = 1, cp = c, least = 0;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2, cp = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3, cp = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4, cp = c & 0x07, least = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + n > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k) {
            if ((b(k) & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b(k) & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

inline bool isLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

inline bool isBlank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

inline double parseLeadingNumber(const std::u32string& token) {
    std::string ascii;  // every character of a number is ASCII
    for (char32_t c : token) {
        if (c >= 0x80) break;
        ascii.push_back(static_cast<char>(c));
    }
    // strtod reads hexadecimal; the loader reads only the leading zero of it.
    std::size_t sign = !ascii.empty() && (ascii[0] == '+' || ascii[0] == '-') ? 1 : 0;
    if (ascii.size() >= sign + 2 && ascii[sign] == '0' && (ascii[sign + 1] | 0x20) == 'x')
        ascii.resize(sign + 1);
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return ::strtod_l(ascii.c_str(), nullptr, c);
}

inline std::optional<Grid> parseMatrixText(const std::string& bytes) {
    auto text = decodeUtf8(bytes);
    if (!text) return std::nullopt;
    if (!text->empty() && text->front() == 0xFEFF) text->erase(0, 1);
    Grid grid(1);
    std::u32string token;
    for (char32_t c : *text) {
        if (isLineBreak(c) || isBlank(c)) {
            grid.back().push_back(parseLeadingNumber(token));
            token.clear();
            if (isLineBreak(c)) grid.emplace_back();
        } else {
            token.push_back(c);
        }
    }
    grid.back().push_back(parseLeadingNumber(token));
    return grid;
}

}  // namespace velkar::oracle
