// The plain text loader the tests compare the library's with: decode the whole text to code
// points, cut it at each separator, and convert each token on its own with strtod in the C locale.
// Beside it, the plain forms of the format reader, of the loader's failure report and of the
// writer's number text.
#pragma once

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// The loader's failure: where the first byte that is not UTF-8 lies

// One character of a text decoded byte by byte: a byte that starts no valid sequence is a
// character of its own, marked bad.
struct Character {
    char32_t code = 0;
    std::size_t offset = 0;  // its first byte
    std::size_t length = 1;
    bool bad = false;
};

inline std::vector<Character> decodeCharacters(const std::string& text) {
    std::vector<Character> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Character c;
        c.offset = i;
        // The one length at which the bytes at i form a valid sequence, if any.
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        const auto decoded = i + n <= text.size() ? decodeUtf8(std::string(text.data() + i, n))
                                                  : std::optional<std::u32string>();
        if (decoded && decoded->size() == 1) {
            c.code = decoded->front();
            c.length = n;
        } else {
            c.bad = true;
        }
        out.push_back(c);
        i += c.length;
    }
    return out;
}

// The broken bytes at offset as the library shows them: the lead byte and up to three
// continuation bytes after it (a stray continuation byte alone), each as \xHH.
inline std::string brokenBytes(const std::string& text, std::size_t offset) {
    const auto continuation = [&](std::size_t k) {
        return (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
    };
    std::size_t n = 1;
    if (!continuation(offset))
        while (n < 4 && offset + n < text.size() && continuation(offset + n))
            ++n;
    std::string out;
    for (std::size_t k = 0; k < n; ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[offset + k]));
        out += hex;
    }
    return out;
}

// What the loader reports for text that is not valid UTF-8: the line (every line break counts),
// the column in characters after the byte-order mark, the offset and the broken bytes. Kind none
// for valid text.
inline Matrix::TextError loaderFailure(const std::string& text) {
    Matrix::TextError error;
    const std::vector<Character> characters = decodeCharacters(text);
    std::size_t first = 0;
    if (!characters.empty() && !characters[0].bad && characters[0].code == 0xFEFF) first = 1;
    int64_t line = 1, column = 1;
    for (std::size_t i = first; i < characters.size(); ++i) {
        const Character& c = characters[i];
        if (c.bad) {
            error.kind = Matrix::TextError::Kind::notUtf8;
            error.line = line;
            error.column = column;
            error.offset = static_cast<int64_t>(c.offset);
            error.text = brokenBytes(text, c.offset);
            return error;
        }
        if (isLineBreak(c.code)) {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return error;
}

// The rows of a loaded grid whose length differs from the first row's, as (line, count).
inline std::vector<std::pair<int64_t, int64_t>> raggedRows(const Grid& grid) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (std::size_t r = 0; r < grid.size(); ++r)
        if (grid[r].size() != grid[0].size())
            out.emplace_back(static_cast<int64_t>(r + 1), static_cast<int64_t>(grid[r].size()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The format reader

// A value taken whole in the loader's syntax, a leading U+2212 read as '-': nullopt when the
// field is anything else.
inline std::optional<double> wholeNumber(const std::u32string& field) {
    std::string ascii;
    std::size_t i = 0;
    if (field.size() > 1 && field[0] == 0x2212) {
        ascii = "-";
        i = 1;
    }
    for (; i < field.size(); ++i) {
        if (field[i] >= 0x80) return std::nullopt;
        ascii.push_back(static_cast<char>(field[i]));
    }
    static const std::regex decimal(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    static const std::regex word(R"([+-]?(inf|infinity|nan(\([0-9A-Za-z_]*\))?))",
                                 std::regex::icase);
    if (!std::regex_match(ascii, decimal) && !std::regex_match(ascii, word)) return std::nullopt;
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return ::strtod_l(ascii.c_str(), nullptr, c);
}

struct FormatResult {
    std::optional<Grid> grid;
    Matrix::TextError error;  // message left empty
};

// The format reader, plainly: decode the whole text, cut it into lines (CR LF is one break), skip
// the header lines, blank lines and comments, cut each data line into fields, and read each field
// whole. Faults come in the order the text is read: a bad byte where reading reaches it, an empty
// field where it stands, a field beyond the first row's count at its start, a value that is not a
// number at its start once its end is reached, a short row at its end.
inline FormatResult readFormattedText(const std::string& bytes, const Matrix::TextFormat& format) {
    using Kind = Matrix::TextError::Kind;
    FormatResult result;
    Matrix::TextError& error = result.error;
    const char d = format.delimiter;
    if (d != 0 && d != ',' && d != ';' && d != '\t') {
        error.kind = Kind::badFormat;
        return result;
    }
    std::vector<Character> text = decodeCharacters(bytes);
    if (!text.empty() && !text[0].bad && text[0].code == 0xFEFF) text.erase(text.begin());
    const auto isBreak = [](const Character& c) { return !c.bad && isLineBreak(c.code); };
    const auto blank = [&](const Character& c) {
        return !c.bad && isBlank(c.code) && !(d == '\t' && c.code == '\t');
    };
    const auto delimiter = [&](const Character& c) {
        return d != 0 && !c.bad && c.code == static_cast<char32_t>(d);
    };

    // Lines as ranges [begin, end) of characters; end is the index of the break (or the size).
    struct Line {
        std::size_t begin, end;
    };
    std::vector<Line> lines;
    for (std::size_t i = 0, begin = 0;; ++i) {
        if (i == text.size()) {
            lines.push_back({begin, i});
            break;
        }
        if (!isBreak(text[i])) continue;
        lines.push_back({begin, i});
        if (text[i].code == '\r' && i + 1 < text.size() && !text[i + 1].bad &&
            text[i + 1].code == '\n')
            ++i;
        begin = i + 1;
    }

    const auto offsetOf = [&](std::size_t i) {
        return static_cast<int64_t>(i < text.size() ? text[i].offset : bytes.size());
    };
    const auto textOf = [&](std::size_t first, std::size_t last) {
        const std::size_t from = static_cast<std::size_t>(offsetOf(first));
        std::size_t length = static_cast<std::size_t>(offsetOf(last)) - from;
        if (length > 64) {
            length = 64;
            while (length > 0 && (static_cast<unsigned char>(bytes[from + length]) & 0xC0) == 0x80)
                --length;
        }
        return bytes.substr(from, length);
    };
    bool failed = false;
    const auto fail = [&](Kind kind, int64_t lineNumber, const Line& line, std::size_t at,
                          int64_t field, std::size_t textFirst, std::size_t textLast) {
        error.kind = kind;
        error.line = lineNumber;
        error.column = static_cast<int64_t>(at - line.begin) + 1;
        error.offset = offsetOf(at);
        error.field = field;
        error.text = kind == Kind::notUtf8 ? brokenBytes(bytes, text[at].offset)
                                           : textOf(textFirst, textLast);
        failed = true;
    };

    Grid grid;
    std::size_t expected = 0;
    const int64_t skip = format.skipRows > 0 ? format.skipRows : 0;
    for (std::size_t n = 0; n < lines.size() && !failed; ++n) {
        const Line& line = lines[n];
        const auto number = static_cast<int64_t>(n) + 1;
        const auto badIn = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i)
                if (text[i].bad) return i;
            return to;
        };
        std::size_t i = line.begin;
        if (number > skip) {
            while (i < line.end && blank(text[i]))
                ++i;
        }
        if (number <= skip || i == line.end || text[i].code == '#') {
            // Skipped whatever it holds, but read through.
            const std::size_t bad = badIn(line.begin, line.end);
            if (bad != line.end) fail(Kind::notUtf8, number, line, bad, 0, 0, 0);
            continue;
        }
        // The fields from left to right: blanks skipped, then the field read to its end.
        Row row;
        int64_t field = 0;
        std::size_t p = line.begin;
        for (;;) {
            ++field;
            while (p < line.end && blank(text[p]))
                ++p;
            if (p < line.end && text[p].bad) {
                fail(Kind::notUtf8, number, line, p, 0, 0, 0);
                break;
            }
            const bool atEnd = p == line.end || delimiter(text[p]);
            if (atEnd) {
                if (d != 0) fail(Kind::emptyField, number, line, p, field, p, p);
                break;
            }
            std::size_t q = p;
            const auto stops = [&](const Character& c) {
                return c.bad || delimiter(c) || (d == 0 && blank(c));
            };
            while (q < line.end && !stops(text[q]))
                ++q;
            if (expected != 0 && static_cast<std::size_t>(field) > expected) {
                // The whole line's count: delimiters plus one, or runs of non-blanks.
                int64_t found = 0;
                if (d != 0) {
                    found = 1;
                    for (std::size_t k = line.begin; k < line.end; ++k)
                        found += delimiter(text[k]) ? 1 : 0;
                } else {
                    for (std::size_t k = line.begin; k < line.end; ++k)
                        if (!blank(text[k]) && (k == line.begin || blank(text[k - 1]))) ++found;
                }
                fail(Kind::rowLength, number, line, p, static_cast<int64_t>(expected) + 1, p, q);
                error.expected = static_cast<int64_t>(expected);
                error.found = found;
                break;
            }
            if (q < line.end && text[q].bad) {
                fail(Kind::notUtf8, number, line, q, 0, 0, 0);
                break;
            }
            std::size_t contentEnd = q;
            while (contentEnd > p && blank(text[contentEnd - 1]))
                --contentEnd;
            std::u32string content;
            for (std::size_t k = p; k < contentEnd; ++k)
                content.push_back(text[k].code);
            const std::optional<double> value = wholeNumber(content);
            if (!value) {
                fail(Kind::notANumber, number, line, p, field, p, contentEnd);
                break;
            }
            row.push_back(*value);
            p = q;
            while (p < line.end && blank(text[p]))
                ++p;
            if (p < line.end && text[p].bad) {
                fail(Kind::notUtf8, number, line, p, 0, 0, 0);
                break;
            }
            if (p == line.end) break;
            if (d != 0) ++p;  // the delimiter
        }
        if (failed) break;
        if (expected != 0 && row.size() != expected) {
            fail(Kind::rowLength, number, line, p, 0, p, p);
            error.expected = static_cast<int64_t>(expected);
            error.found = static_cast<int64_t>(row.size());
            break;
        }
        expected = row.size();
        grid.push_back(std::move(row));
    }
    if (failed) return result;
    if (grid.empty()) {
        error.kind = Kind::empty;
        return result;
    }
    result.grid = std::move(grid);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The writer's text of a number

// The text of x with the fewest significant digits that reads back as x, closest to x among
// those: for each count of digits the correctly rounded digits, else a neighbour in the last
// digit (about a power of two the doubles that read back lie unevenly around x). Written in fixed
// notation when that spells exactly those digits and is no longer than the scientific form (e,
// a sign and at least two exponent digits), else in scientific notation.
inline std::string valueText(double x) {
    if (std::isnan(x)) return "nan";  // every NaN alike, whatever its sign and payload
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string sign = x < 0 ? "-" : "";
    std::string digits;
    int exponent = 0;
    for (int count = 1; count <= 17 && digits.empty(); ++count) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.*e", count - 1, std::fabs(x));
        const std::string printed = buffer;
        const std::size_t e = printed.find('e');
        std::string rounded = printed.substr(0, 1) + (count > 1 ? printed.substr(2, e - 2) : "");
        const int power = std::atoi(printed.c_str() + e + 1);
        const long long base = std::stoll(rounded);
        for (long long candidate : {base, base + 1, base - 1}) {
            const std::string text = std::to_string(candidate);
            if (text.size() != rounded.size()) continue;  // a carry or a lost digit
            const std::string scientific = text + "e" + std::to_string(power - (count - 1));
            if (::strtod_l(scientific.c_str(), nullptr, c) == std::fabs(x)) {
                digits = text;
                exponent = power;
                break;
            }
        }
    }
    const auto n = static_cast<int>(digits.size());
    char exponentText[16];
    std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    const std::string scientific =
        sign + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + exponentText;
    std::string fixed;
    if (exponent < 0) {
        fixed = sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (exponent < n - 1) {
        fixed = sign + digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                digits.substr(static_cast<std::size_t>(exponent) + 1);
    } else {
        fixed = sign + digits + std::string(static_cast<std::size_t>(exponent - n + 1), '0');
        char exact[400];
        std::snprintf(exact, sizeof exact, "%.0f", x);
        if (fixed != exact) return scientific;  // the integer's own digits are more
    }
    return fixed.size() <= scientific.size() ? fixed : scientific;
}

}  // namespace velkar::oracle
