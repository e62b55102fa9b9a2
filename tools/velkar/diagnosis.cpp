#include "diagnosis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace velkar::tool {

void fail(int code, std::string message) {
    throw Failure{code, std::move(message)};
}

std::string displayName(std::string_view path) {
    if (path == "-") return "<stdin>";
    std::string name(path);
    for (char& ch : name)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return name;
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

// The most of a file read to decide whether a fault lies on the first data row.
constexpr int64_t kHintBytes = int64_t{1} << 20;

// The first `size` bytes of the input, from memory or from the file; empty when unreadable.
std::string inputPrefix(const ReadContext& context, int64_t size) {
    if (size <= 0) return {};
    if (context.name == "-") return std::string(context.text.substr(0, static_cast<size_t>(size)));
    const int fd = ::open(context.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    std::string text(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    return text;
}

// True when the fault at error.offset (on line error.line) is on the first row of data: every
// line before it, past the skipped ones, is blank or a '#' comment.
bool onFirstDataRow(const Matrix::TextError& error, const ReadContext& context) {
    if (error.line <= 0 || error.offset < 0 || error.offset > kHintBytes) return false;
    std::string text = inputPrefix(context, error.offset);
    if (static_cast<int64_t>(text.size()) != error.offset) return false;
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xef\xbb\xbf") rest.remove_prefix(3);
    int64_t line = 1;
    while (true) {
        const size_t end = rest.find_first_of("\r\n");
        if (end == std::string_view::npos) break;  // the fault's own line
        const std::string_view content = rest.substr(0, end);
        if (line > context.skipRows) {
            const size_t first = content.find_first_not_of(" \t");
            if (first != std::string_view::npos && content[first] != '#') return false;
        }
        const bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
        rest.remove_prefix(end + (crlf ? 2 : 1));
        ++line;
    }
    return line == error.line;
}

// The offending text as it is quoted: at most 64 bytes, control characters as '?'.
std::string quoted(const std::string& text) {
    std::string shown = text.substr(0, 64);
    for (char& ch : shown)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return "'" + shown + "'";
}

bool isNumber(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && end == text.data() + text.size() &&
           (error == std::errc() || error == std::errc::result_out_of_range);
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

// What a value that is not a number looks like, said after the message: a number in quotes (a
// spreadsheet's export), a number with a decimal comma, values separated by another delimiter
// than the one read with, or a word on the first data row (a header); nothing otherwise.
std::string notANumberHint(const Matrix::TextError& error, const ReadContext& context) {
    const std::string_view text = error.text;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
        isNumber(text.substr(1, text.size() - 2)))
        return " (a number in quotes: export without quotes)";
    std::vector<std::string> guesses;
    const size_t comma = text.find(',');
    if (splitsIntoNumbers(text, ',') && text.find(',', comma + 1) == std::string_view::npos &&
        std::isdigit(static_cast<unsigned char>(text[comma + 1]))) {
        std::string point(text);
        point[comma] = '.';
        guesses.push_back("a decimal comma? write " + point);
    }
    struct Delimiter {
        char ch;
        const char* name;
        const char* option;
    };
    // A file read with ; or tab and a decimal comma in a value has that comma's explanation.
    const bool decimalComma = !guesses.empty() && context.delimiter != 0;
    for (const Delimiter d : {Delimiter{',', "commas", ","}, Delimiter{';', "semicolons", ";"},
                              Delimiter{'\t', "tabs", "tab"}, Delimiter{' ', "blanks", "blank"}})
        if (d.ch != context.delimiter && !decimalComma && splitsIntoNumbers(text, d.ch))
            guesses.push_back("values separated by " + std::string(d.name) + "? use --delimiter " +
                              d.option);
    if (!guesses.empty()) {
        std::string hint = " (" + guesses[0];
        for (size_t i = 1; i < guesses.size(); ++i)
            hint += "; " + guesses[i];
        return hint + ")";
    }
    if (!text.empty() &&
        std::string_view("0123456789+-.").find(text[0]) == std::string_view::npos &&
        onFirstDataRow(error, context))
        return " (a header? use --skip-rows " + std::to_string(error.line) + ")";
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
        case Kind::notANumber:
            return where + "not a number " + quoted(error.text) + notANumberHint(error, context);
        case Kind::emptyField:
            return where + "empty value " + std::to_string(error.field) +
                   " (nothing between two delimiters)";
        case Kind::rowLength:
            return where + std::to_string(error.found) + " value" + (error.found == 1 ? "" : "s") +
                   ", the first row has " + std::to_string(error.expected);
        case Kind::empty:
            return name + ": no data (the input is empty or holds only blank and comment lines)";
        case Kind::tooLarge:
            return where + "too large for a matrix" +
                   (error.message.empty() ? std::string() : " (" + error.message + ")");
        case Kind::badFormat:
            return "cannot read " + name + ": " + error.message;
        case Kind::cannotWrite:
            return "cannot write " + name + ": " + error.message;
        case Kind::badQuote:
        case Kind::trailingDelimiter:
        case Kind::otherEncoding:
            return where + error.message;
    }
    return "cannot load " + name;
}

}  // namespace velkar::tool
