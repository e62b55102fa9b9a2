#include "diagnosis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "escape.h"

namespace velkar::tool {

void fail(int code, std::string message) {
    throw Failure{code, std::move(message)};
}

std::string displayName(std::string_view path) {
    if (path == "-") return "<stdin>";
    return safeText(path);
}

std::string systemText(int error) {
    return std::strerror(error);
}

std::string numberText(double value) {
    std::string text = Matrix::initWithValue(value, 1, 1)->toText();
    text.pop_back();  // the row's line break
    return text;
}

std::string shapeText(const Matrix& m) {
    return std::to_string(m.rows()) + "×" + std::to_string(m.columns());
}

namespace {

using Kind = Matrix::TextError::Kind;

// The offending text as it is quoted: at most 64 bytes, made safe to show (safeText).
std::string quoted(const std::string& text) {
    return "'" + safeText(text, 64) + "'";
}

bool isNumber(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && end == text.data() + text.size() &&
           (error == std::errc() || error == std::errc::result_out_of_range);
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// text without the quotes around it, when it has them.
std::string_view unquoted(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

// The fields of a line as the format cuts it: at the delimiter (quotes followed when the format
// reads them), or at runs of blanks; each trimmed, quotes kept.
std::vector<std::string_view> fieldsOf(std::string_view line, const Matrix::TextFormat& format) {
    std::vector<std::string_view> fields;
    if (format.delimiter == 0) {
        for (size_t start = 0;;) {
            start = line.find_first_not_of(" \t", start);
            if (start == std::string_view::npos) return fields;
            const size_t end = line.find_first_of(" \t", start);
            fields.push_back(line.substr(start, end - start));
            if (end == std::string_view::npos) return fields;
            start = end;
        }
    }
    size_t start = 0;
    bool inQuotes = false;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] == '"' && format.quote != 0) inQuotes = !inQuotes;
        if (i == line.size() || (line[i] == format.delimiter && !inQuotes)) {
            fields.push_back(trimmed(line.substr(start, i - start)));
            start = i + 1;
        }
    }
    return fields;
}

// True when text is at least two numbers separated by single delimiters.
bool splitsIntoNumbers(std::string_view text, char delimiter) {
    if (text.find(delimiter) == std::string_view::npos) return false;
    for (size_t start = 0;;) {
        const size_t end = text.find(delimiter, start);
        if (!isNumber(text.substr(start, end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// True when text is a number whose integer part is grouped by separator: 1,234 or -1,234,567.5.
bool groupsThousands(std::string_view text, char separator) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == 0 || i > 3 || i == text.size() || text[i] != separator) return false;
    while (i < text.size() && text[i] == separator) {
        size_t digits = 0;
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            ++digits;
        if (digits != 3) return false;
    }
    return i == text.size() || isNumber(std::string("0") + std::string(text.substr(i)));
}

// 1-based column positions as --columns takes them: runs as ranges, "2-5" or "1,3".
std::string columnList(const std::vector<size_t>& positions) {
    std::string list;
    for (size_t i = 0; i < positions.size();) {
        size_t j = i;
        while (j + 1 < positions.size() && positions[j + 1] == positions[j] + 1)
            ++j;
        if (!list.empty()) list += ",";
        list += std::to_string(positions[i] + 1);
        if (j > i) list += "-" + std::to_string(positions[j] + 1);
        i = j + 1;
    }
    return list;
}

// The hint for a line that holds words: a header before the data, a text column within it, or
// pandas' header of an index column.
std::string wordHint(const Matrix::TextError& error, const ReadContext& context,
                     bool textColumn = true) {
    const std::vector<std::string_view> fields = fieldsOf(error.lineText, context.format);
    std::vector<size_t> numbers;
    for (size_t i = 0; i < fields.size(); ++i)
        if (isNumber(unquoted(fields[i]))) numbers.push_back(i);
    // A line longer than its kept text may hold more numbers than are seen: no column hint then.
    const bool whole = error.lineText.size() < 256;
    if (numbers.empty() && error.dataRows == 0) {
        std::string hint = " (a header? use --skip-rows " + std::to_string(error.line);
        if (error.kind == Kind::emptyField && error.field == 1 && fields.size() > 1 &&
            context.format.columns.empty() && whole)
            hint += " --columns 2-" + std::to_string(fields.size()) +
                    ": an empty first name is pandas' index column";
        return hint + ")";
    }
    if (textColumn && !numbers.empty() && whole && context.format.columns.empty())
        return " (a text column? use --columns " + columnList(numbers) + " to read the others)";
    return {};
}

// What a value that is not a number looks like, said after the message; nothing when nothing
// fits.
std::string notANumberHint(const Matrix::TextError& error, const ReadContext& context) {
    const std::string_view text = error.text;
    const Matrix::TextFormat& format = context.format;
    if (text.empty()) return {};
    if (text[0] == '#' && error.field > 1)
        return " (a comment after values? # starts a comment only at the start of a line)";
    const std::string_view inside = unquoted(text);
    const bool inQuotes = inside.size() != text.size();
    if (inQuotes && format.quote == 0 && isNumber(inside))
        return " (a number in quotes: quotes are read only with a delimiter, --delimiter ,)";
    std::vector<std::string> guesses;
    // A value that is the whole line, split by a delimiter: most likely the delimiter.
    struct Delimiter {
        char ch;
        const char* name;
        const char* option;
    };
    const bool wholeLine = trimmed(error.lineText) == text;
    const Delimiter delimiters[] = {
        Delimiter{',', "commas", ","}, Delimiter{';', "semicolons", ";"},
        Delimiter{'\t', "tabs", "tab"}, Delimiter{' ', "blanks", "blank"}};
    const auto delimiterGuesses = [&] {
        for (const Delimiter d : delimiters)
            if (d.ch != format.delimiter && splitsIntoNumbers(text, d.ch))
                guesses.push_back("values separated by " + std::string(d.name) +
                                  "? use --delimiter " + d.option);
    };
    if (wholeLine && !inQuotes) delimiterGuesses();
    bool grouped = false;
    for (const char separator : {',', '_'}) {
        if (separator == format.thousands || !groupsThousands(inside, separator)) continue;
        grouped = true;
        guesses.push_back("a thousands separator? use --thousands " + std::string(1, separator));
    }
    const size_t comma = inside.find(',');
    if (comma != std::string_view::npos && inside.find(',', comma + 1) == std::string_view::npos &&
        inside.find('.') == std::string_view::npos && splitsIntoNumbers(inside, ',') &&
        std::isdigit(static_cast<unsigned char>(inside[comma + 1]))) {
        std::string point(inside);
        point[comma] = '.';
        guesses.push_back("a decimal comma? write " + point);
    }
    const bool decimalComma = !guesses.empty() && format.delimiter != 0;
    if (!wholeLine && !grouped && !decimalComma && !inQuotes) delimiterGuesses();
    if (!guesses.empty()) {
        std::string hint = " (" + guesses[0];
        for (size_t i = 1; i < guesses.size(); ++i)
            hint += "; " + guesses[i];
        return hint + ")";
    }
    if (format.missing == std::nullopt &&
        (inside == "NA" || inside == "N/A" || inside == "NaN" || inside == "nan"))
        return " (a missing value? --missing nan reads it as NaN)";
    // A word: a letter first, and no control character (a stream of bytes is no header).
    const bool word = !inside.empty() && std::isalpha(static_cast<unsigned char>(inside[0])) &&
                      std::none_of(inside.begin(), inside.end(), [](char ch) {
                          return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
                      });
    if (word) return wordHint(error, context);
    return {};
}

std::string place(const Matrix::TextError& error, const std::string& name) {
    std::string where = name;
    if (error.line > 0) where.append(":").append(std::to_string(error.line));
    if (error.line > 0 && error.column > 0) where.append(":").append(std::to_string(error.column));
    return where.append(": ");
}

}  // namespace

std::string describeReadError(const Matrix::TextError& error, const ReadContext& context) {
    const std::string name = displayName(context.name);
    const std::string where = place(error, name);
    switch (error.kind) {
        case Kind::none:
            return "cannot load " + name;
        case Kind::cannotOpen:
        case Kind::cannotRead:
            return "cannot read " + name + ": " + error.message;
        case Kind::notUtf8:
            return where + "not UTF-8 text (byte " + std::to_string(error.offset) + ")";
        case Kind::otherEncoding: {
            const std::string encoding = error.message.substr(0, 6);  // "UTF-16" or "UTF-32"
            return name + ": " + error.message + ": convert it first (iconv -f " + encoding +
                   " -t UTF-8 " + name + " > converted.txt)";
        }
        case Kind::notANumber:
            return where + "not a number " + quoted(error.text) + notANumberHint(error, context);
        case Kind::emptyField: {
            std::string hint = wordHint(error, context, false);
            if (hint.empty() && !context.format.missing)
                hint = " (a missing value? --missing nan reads empty values as NaN)";
            return where + "empty value " + std::to_string(error.field) +
                   (error.text.empty() ? " (nothing between two delimiters)"
                                       : " " + quoted(error.text)) +
                   hint;
        }
        case Kind::rowLength:
            if (error.found == 0)
                return where + "more values than the first row has (" +
                       std::to_string(error.expected) + ")";
            if (error.dataRows == 0)
                return where + std::to_string(error.found) + " value" +
                       (error.found == 1 ? "" : "s") + ", but --columns names column " +
                       std::to_string(error.expected);
            return where + std::to_string(error.found) + " value" + (error.found == 1 ? "" : "s") +
                   ", the first row has " + std::to_string(error.expected);
        case Kind::badQuote:
            return where + error.message + " " + quoted(error.text) +
                   (error.message == "a quote not closed" ? " on its line" : "");
        case Kind::trailingDelimiter:
            return where + error.message;
        case Kind::empty:
            return name + ": no data (the input is empty or holds only blank and comment lines)";
        case Kind::tooLarge:
            if (error.field > 0)
                return where + "value " + std::to_string(error.field) + " is longer than 1 MiB";
            return where + "too large for a matrix" +
                   (error.message.empty() ? std::string() : " (" + error.message + ")");
        case Kind::badFormat:
            return "cannot read " + name + ": " + error.message;
        case Kind::cannotWrite:
            return "cannot write " + name + ": " + error.message;
    }
    return "cannot load " + name;
}

}  // namespace velkar::tool
