// The plain text loader the tests compare the library's with: decode the whole text to code
// points, cut it at each separator, and convert each token on its own with strtod in the C locale.
// Beside it, the plain forms of the format reader, of the loader's failure report and of the
// writer's number text.
#pragma once

#include <locale.h>

#include <algorithm>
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
    // [+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?, by hand: a regular expression recurses
    // once a character, and values may have a million.
    const auto decimal = [](const std::string& t) {
        std::size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
        const auto digits = [&] {
            const std::size_t from = i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                ++i;
            return i - from;
        };
        std::size_t n = digits();
        if (i < t.size() && t[i] == '.') {
            ++i;
            n += digits();
        }
        if (n == 0) return false;
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            if (digits() == 0) return false;
        }
        return i == t.size();
    };
    static const std::regex word(R"([+-]?(inf|infinity|nan(\([0-9A-Za-z_]*\))?))",
                                 std::regex::icase);
    if (ascii.empty() || (!decimal(ascii) && (ascii.size() > 64 || !std::regex_match(ascii, word))))
        return std::nullopt;
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return ::strtod_l(ascii.c_str(), nullptr, c);
}

// A field's content as a value under the format: a missing value's text, else a number whose
// thousands separators (if any) group its integer part strictly.
inline std::optional<double> formatValue(std::u32string content, const Matrix::TextFormat& format) {
    if (format.missing) {
        static const std::u32string texts[] = {U"", U"NA", U"N/A", U"NaN", U"nan"};
        for (const auto& t : texts)
            if (content == t) return *format.missing;
    }
    const char32_t t = static_cast<char32_t>(format.thousands);
    if (t != 0 && content.find(t) != std::u32string::npos) {
        std::u32string sign;
        if (!content.empty() && content[0] == 0x2212) {
            sign = content.substr(0, 1);
            content.erase(0, 1);
        }
        std::string ascii;
        for (char32_t c : content) {
            if (c >= 0x80) return std::nullopt;
            ascii.push_back(static_cast<char>(c));
        }
        const std::string sep = std::string("\\") + static_cast<char>(t);
        const std::regex grouped(sign.empty()
                                     ? "([+-]?)([0-9]{1,3}(?:" + sep + "[0-9]{3})+)((?:[^" + sep +
                                           "0-9][^" + sep + "]*)?)"
                                     : "()([0-9]{1,3}(?:" + sep + "[0-9]{3})+)((?:[^" + sep +
                                           "0-9][^" + sep + "]*)?)");
        std::smatch m;
        if (!std::regex_match(ascii, m, grouped)) return std::nullopt;
        std::string digits = m[2].str();
        digits.erase(std::remove(digits.begin(), digits.end(), static_cast<char>(t)), digits.end());
        const std::string plain = m[1].str() + digits + m[3].str();
        content = sign + std::u32string(plain.begin(), plain.end());
    }
    return wholeNumber(content);
}

struct FormatResult {
    std::optional<Grid> grid;
    Matrix::TextError error;  // message left empty
};

// The format reader, plainly: decode the whole text, cut it into lines (CR LF is one break), skip
// the header lines, blank lines and comments, then read each data line's fields from left to
// right. Faults come in the order the text is read, a field's at its start: a bad byte where
// reading reaches it; an empty field where it stands; a field beyond the first row's count at
// its start; a kept field at its start as soon as a character shows it is no value, or at its
// end when its content is no value; a field of 1 MiB at its start; a short row, or a trailing
// delimiter that differs from the first row's, at the line's end.
inline FormatResult readFormattedText(const std::string& bytes, const Matrix::TextFormat& format) {
    using Kind = Matrix::TextError::Kind;
    constexpr std::size_t kMaxField = std::size_t{1} << 20;
    FormatResult result;
    Matrix::TextError& error = result.error;
    const char d = format.delimiter;
    const char q = format.quote;
    if ((d != 0 && d != ',' && d != ';' && d != '\t') || (q != 0 && (q != '"' || d == 0)) ||
        (format.thousands != 0 && std::string(",_'").find(format.thousands) == std::string::npos)) {
        error.kind = Kind::badFormat;
        return result;
    }
    for (int32_t c : format.columns)
        if (c < 0) {
            error.kind = Kind::badFormat;
            return result;
        }
    const auto mark = [&](const char* m, std::size_t n) {
        return bytes.size() >= n && bytes.compare(0, n, std::string(m, n)) == 0;
    };
    for (const auto& [m, n] : {std::pair<const char*, std::size_t>{"\xFF\xFE\0\0", 4},
                               {"\0\0\xFE\xFF", 4},
                               {"\xFF\xFE", 2},
                               {"\xFE\xFF", 2}})
        if (mark(m, n)) {
            error.kind = Kind::otherEncoding;
            error.line = error.column = 1;
            error.text = brokenBytes(bytes, 0).substr(0, 0);
            for (std::size_t k = 0; k < n; ++k) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(bytes[k]));
                error.text += hex;
            }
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
    const auto quote = [&](const Character& c) {
        return q != 0 && !c.bad && c.code == static_cast<char32_t>(q);
    };
    const auto valueCharacter = [&](const Character& c) {
        if (c.bad || c.code >= 0x80) return false;
        const char a = static_cast<char>(c.code);
        return (a >= '0' && a <= '9') || (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') ||
               std::string("+-.()_/").find(a) != std::string::npos ||
               (format.thousands != 0 && a == format.thousands);
    };
    const auto minus = [](const Character& c) { return !c.bad && c.code == 0x2212; };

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
        return i < text.size() ? text[i].offset : bytes.size();
    };
    const auto clip = [&](std::size_t from, std::size_t to, std::size_t limit) {
        std::size_t length = to - from;
        if (length > limit) {
            length = limit;
            while (length > 0 && (static_cast<unsigned char>(bytes[from + length]) & 0xC0) == 0x80)
                --length;
        }
        return length;
    };
    // The text a fault shows for the field at p: up to its end (a quoted field's closing quote
    // included), or 68 bytes; clipped to 64 bytes of whole characters; blanks at its end dropped.
    const auto fieldText = [&](const Line& line, std::size_t p) {
        std::size_t s = p;
        const auto far = [&] { return offsetOf(s) - offsetOf(p) >= 68; };
        if (quote(text[p])) {
            ++s;
            while (!far() && s < line.end && !text[s].bad) {
                if (quote(text[s])) {
                    if (s + 1 < line.end && quote(text[s + 1])) {
                        s += 2;
                        continue;
                    }
                    ++s;
                    break;
                }
                ++s;
            }
        } else {
            while (!far() && s < line.end && !text[s].bad && !delimiter(text[s]) &&
                   !(d == 0 && blank(text[s])))
                ++s;
        }
        const std::size_t from = offsetOf(p);
        std::string shown = bytes.substr(from, clip(from, offsetOf(s), 64));
        // Blanks at the end: decode the shown text again, drop trailing blanks.
        std::vector<Character> chars = decodeCharacters(shown);
        while (!chars.empty() && blank(chars.back())) {
            shown.resize(chars.back().offset);
            chars.pop_back();
        }
        return shown;
    };

    Grid grid;
    bool failed = false;
    std::size_t faultLine = 0;
    const auto fail = [&](Kind kind, int64_t lineNumber, const Line& line, std::size_t at,
                          int64_t field, std::string shown) {
        error.kind = kind;
        error.line = lineNumber;
        error.column = static_cast<int64_t>(at - line.begin) + 1;
        error.offset = static_cast<int64_t>(offsetOf(at));
        error.field = field;
        error.text = kind == Kind::notUtf8 ? brokenBytes(bytes, text[at].offset) : shown;
        error.dataRows = static_cast<int64_t>(grid.size());
        const std::size_t from = offsetOf(line.begin);
        error.lineText = bytes.substr(from, clip(from, offsetOf(line.end), 256));
        faultLine = static_cast<std::size_t>(lineNumber);
        failed = true;
    };

    // For field f (from 1), the places of the row it fills.
    const auto placesOf = [&](int64_t f) {
        std::vector<std::size_t> places;
        if (format.columns.empty()) return places;
        for (std::size_t i = 0; i < format.columns.size(); ++i)
            if (format.columns[i] == f - 1) places.push_back(i);
        return places;
    };
    std::size_t needed = 0;
    for (int32_t c : format.columns)
        needed = std::max(needed, static_cast<std::size_t>(c) + 1);

    std::size_t expected = 0;
    bool have = false, trailing = false;
    const int64_t skip = format.skipRows > 0 ? format.skipRows : 0;
    for (std::size_t n = 0; n < lines.size() && !failed; ++n) {
        const Line& line = lines[n];
        const auto number = static_cast<int64_t>(n) + 1;
        std::size_t i = line.begin;
        if (number > skip) {
            while (i < line.end && blank(text[i]))
                ++i;
        }
        if (number <= skip || i == line.end || text[i].bad || text[i].code == '#') {
            // Skipped whatever it holds, but read through.
            for (std::size_t k = line.begin; k < line.end && !failed; ++k)
                if (text[k].bad) fail(Kind::notUtf8, number, line, k, 0, "");
            continue;
        }
        Row row(format.columns.size(), 0.0);
        const auto put = [&](int64_t f, double v) {
            if (format.columns.empty()) {
                row.push_back(v);
                return;
            }
            for (std::size_t place : placesOf(f))
                row[place] = v;
        };
        const auto keeps = [&](int64_t f) {
            return format.columns.empty() || !placesOf(f).empty();
        };
        int64_t count = 0;
        bool trailingHere = false;
        std::size_t p = line.begin;
        for (;;) {
            const int64_t f = count + 1;
            while (p < line.end && blank(text[p]))
                ++p;
            if (p < line.end && text[p].bad) {
                fail(Kind::notUtf8, number, line, p, 0, "");
                break;
            }
            if (p == line.end) {
                if (d == 0 || count == 0) break;
                if (format.missing) {
                    if (have && static_cast<std::size_t>(f) > expected) {
                        fail(Kind::rowLength, number, line, p, f, "");
                        error.expected = static_cast<int64_t>(expected);
                        break;
                    }
                    put(f, *format.missing);
                    count = f;
                    break;
                }
                if (!have) {
                    trailing = true;
                } else if (!trailing) {
                    fail(Kind::trailingDelimiter, number, line, p, f, "");
                    break;
                }
                trailingHere = true;
                break;
            }
            if (delimiter(text[p])) {
                if (!format.missing) {
                    fail(Kind::emptyField, number, line, p, f, "");
                    break;
                }
                if (have && static_cast<std::size_t>(f) > expected) {
                    fail(Kind::rowLength, number, line, p, f, "");
                    error.expected = static_cast<int64_t>(expected);
                    break;
                }
                put(f, *format.missing);
                count = f;
                ++p;
                continue;
            }
            if (have && static_cast<std::size_t>(f) > expected) {
                fail(Kind::rowLength, number, line, p, f, fieldText(line, p));
                error.expected = static_cast<int64_t>(expected);
                break;
            }
            const bool keep = keeps(f);
            const auto tooLong = [&](std::size_t s) {
                return offsetOf(s) - offsetOf(p) >= kMaxField;
            };
            std::u32string content;
            std::size_t s = p;
            bool other = false, blankSeen = false, ended = false;
            if (quote(text[p])) {
                s = p + 1;
                bool begun = false;
                std::size_t contentEnd = s;
                std::size_t contentBegin = s;
                for (;;) {
                    if (s == line.end) {
                        fail(Kind::badQuote, number, line, p, f, fieldText(line, p));
                        break;
                    }
                    if (tooLong(s)) {
                        fail(Kind::tooLarge, number, line, p, f, fieldText(line, p));
                        break;
                    }
                    if (text[s].bad) {
                        fail(Kind::notUtf8, number, line, s, 0, "");
                        break;
                    }
                    if (quote(text[s])) {
                        if (s + 1 < line.end && quote(text[s + 1])) {
                            other = true;
                            s += 2;
                        } else {
                            break;
                        }
                    } else if (blank(text[s])) {
                        blankSeen = begun;
                        ++s;
                    } else {
                        const bool ok = valueCharacter(text[s]) ||
                                        (delimiter(text[s]) && format.thousands == d) ||
                                        (minus(text[s]) && !begun);
                        if (blankSeen || !ok) other = true;
                        if (!begun) contentBegin = s;
                        begun = true;
                        ++s;
                        contentEnd = s;
                    }
                    if (keep && other) {
                        fail(Kind::notANumber, number, line, p, f, fieldText(line, p));
                        break;
                    }
                }
                if (failed) break;
                std::size_t t = s + 1;
                for (;;) {
                    if (t == line.end || delimiter(text[t])) break;
                    if (tooLong(t)) {
                        fail(Kind::tooLarge, number, line, p, f, fieldText(line, p));
                        break;
                    }
                    if (text[t].bad) {
                        fail(Kind::notUtf8, number, line, t, 0, "");
                        break;
                    }
                    if (!blank(text[t])) {
                        fail(Kind::badQuote, number, line, p, f, fieldText(line, p));
                        break;
                    }
                    ++t;
                }
                if (failed) break;
                if (keep && !begun && !format.missing) {
                    fail(Kind::emptyField, number, line, p, f, fieldText(line, p));
                    break;
                }
                if (begun)
                    for (std::size_t k = contentBegin; k < contentEnd; ++k)
                        content.push_back(text[k].code);
                s = t;
                ended = true;
            } else {
                std::size_t contentEnd = p;
                for (;;) {
                    if (s == line.end || delimiter(text[s]) || (d == 0 && blank(text[s]))) break;
                    if (tooLong(s)) {
                        fail(Kind::tooLarge, number, line, p, f, fieldText(line, p));
                        break;
                    }
                    if (text[s].bad) {
                        fail(Kind::notUtf8, number, line, s, 0, "");
                        break;
                    }
                    if (blank(text[s])) {
                        blankSeen = true;
                    } else {
                        if (blankSeen || (minus(text[s]) && s != p) ||
                            !(valueCharacter(text[s]) || minus(text[s])))
                            other = true;
                        contentEnd = s + 1;
                    }
                    ++s;
                    if (keep && other) {
                        fail(Kind::notANumber, number, line, p, f, fieldText(line, p));
                        break;
                    }
                }
                if (failed) break;
                for (std::size_t k = p; k < contentEnd; ++k)
                    content.push_back(text[k].code);
                ended = true;
            }
            if (!ended) break;
            if (keep) {
                const std::optional<double> value = formatValue(content, format);
                if (!value) {
                    fail(Kind::notANumber, number, line, p, f, fieldText(line, p));
                    break;
                }
                put(f, *value);
            }
            count = f;
            p = s;
            if (d != 0) {
                if (p == line.end) break;
                ++p;  // the delimiter
            }
        }
        if (failed) break;
        if (!have) {
            if (static_cast<std::size_t>(count) < needed) {
                fail(Kind::rowLength, number, line, line.end, 0, "");
                error.expected = static_cast<int64_t>(needed);
                error.found = count;
                break;
            }
            expected = static_cast<std::size_t>(count);
        } else {
            if (static_cast<std::size_t>(count) != expected) {
                fail(Kind::rowLength, number, line, line.end, 0, "");
                error.expected = static_cast<int64_t>(expected);
                error.found = count;
                break;
            }
            if (trailing && !trailingHere) {
                fail(Kind::trailingDelimiter, number, line, line.end, 0, "");
                break;
            }
        }
        have = true;
        grid.push_back(std::move(row));
    }
    static_cast<void>(faultLine);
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
