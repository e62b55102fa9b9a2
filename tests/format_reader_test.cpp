// The format reader's CSV rules (quotes, thousands separators, chosen columns, missing values,
// trailing delimiters, other encodings) against the plain reader of oracle/text.h; streams that
// go wrong refused where they do; and the same grid and the same fault at every thread count.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/threads.h"
#include "Velkar/text/format_reader.h"
#include "Velkar/text/reader.h"
#include "oracle/text.h"
#include "test_util.h"

namespace velkar {
namespace {

using Format = Matrix::TextFormat;
using Kind = Matrix::TextError::Kind;
using test::TempFile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The sanitizers run the random comparisons on fewer texts: they cost ten times as much there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 1;
#else
constexpr int kRounds = 3;
#endif

struct Outcome {
    std::optional<Grid> grid;
    Matrix::TextError error;
};

std::string describe(const Matrix::TextError& e) {
    std::ostringstream out;
    out << "kind " << static_cast<int>(e.kind) << " \"" << e.message << "\" line " << e.line
        << " column " << e.column << " offset " << e.offset << " field " << e.field << " text \""
        << e.text << "\" expected " << e.expected << " found " << e.found << " data rows "
        << e.dataRows << " line text \"" << e.lineText << "\"";
    return out.str();
}

// The same grid bit for bit (a NaN the same as any NaN of its sign), or the same fault in every
// field but the message.
::testing::AssertionResult sameOutcome(const Outcome& actual, const Outcome& expected) {
    if (actual.grid.has_value() != expected.grid.has_value())
        return ::testing::AssertionFailure()
               << (actual.grid ? "got a matrix, expected " + describe(expected.error)
                               : "got no matrix: " + describe(actual.error));
    if (actual.grid) {
        const Grid& a = *actual.grid;
        const Grid& b = *expected.grid;
        if (a.size() != b.size()) return ::testing::AssertionFailure() << "row counts differ";
        for (std::size_t r = 0; r < a.size(); ++r) {
            if (a[r].size() != b[r].size())
                return ::testing::AssertionFailure() << "row " << r << " differs in length";
            for (std::size_t c = 0; c < a[r].size(); ++c) {
                const bool same =
                    std::isnan(a[r][c])
                        ? std::isnan(b[r][c]) && std::signbit(a[r][c]) == std::signbit(b[r][c])
                        : std::bit_cast<uint64_t>(a[r][c]) == std::bit_cast<uint64_t>(b[r][c]);
                if (!same)
                    return ::testing::AssertionFailure()
                           << "(" << r << ", " << c << "): " << a[r][c] << " not " << b[r][c];
            }
        }
        return ::testing::AssertionSuccess();
    }
    const Matrix::TextError& x = actual.error;
    const Matrix::TextError& y = expected.error;
    if (x.kind == y.kind && x.line == y.line && x.column == y.column && x.offset == y.offset &&
        x.field == y.field && x.text == y.text && x.expected == y.expected && x.found == y.found &&
        x.dataRows == y.dataRows && x.lineText == y.lineText)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << describe(x) << "\nexpected " << describe(y);
}

Outcome outcomeOf(const MatrixPtr& m, const Matrix::TextError& error) {
    Outcome out{std::nullopt, error};
    if (m) out.grid = *m->matrix();
    return out;
}

Outcome readString(const std::string& text, const Format& format) {
    Matrix::TextError error;
    const MatrixPtr m = Matrix::readTextFromString(text, format, &error);
    return outcomeOf(m, error);
}

Outcome readFile(const std::string& path, const Format& format) {
    Matrix::TextError error;
    const MatrixPtr m = Matrix::readText(path, format, &error);
    return outcomeOf(m, error);
}

Outcome readPipe(const std::string& text, const Format& format, std::size_t piece) {
    return test::readThroughPipe(text, piece,
                                 [&](const std::string& path) { return readFile(path, format); });
}

Outcome plainRead(const std::string& text, const Format& format) {
    const oracle::FormatResult plain = oracle::readFormattedText(text, format);
    return {plain.grid, plain.error};
}

// A format with the given parts, the rest as by default.
Format csv(char delimiter = ',', char quote = '"') {
    Format format;
    format.delimiter = delimiter;
    format.quote = quote;
    return format;
}

Format withThousands(Format format, char separator) {
    format.thousands = separator;
    return format;
}

Format withColumns(Format format, std::vector<int32_t> columns, int32_t skipRows = 0) {
    format.columns = std::move(columns);
    format.skipRows = skipRows;
    return format;
}

Format withMissing(Format format, double value) {
    format.missing = value;
    return format;
}

// Restores one thread when a test ends.
struct SettingsGuard {
    ~SettingsGuard() { Matrix::setThreadCount(1); }
};

// The reader's outcome for text, and for the file at path, shared among the threads as chunking
// says (the library's calls use the defaults).
Outcome readStringInChunks(const std::string& text, const Format& format,
                           const text::Chunking& chunking) {
    Matrix::TextError error;
    std::optional<Grid> grid =
        text::readFormattedText(text, format, error, text::kMaxTextCount, chunking);
    return {std::move(grid), error};
}

Outcome readFileInChunks(const std::string& path, const Format& format,
                         const text::Chunking& chunking) {
    Matrix::TextError error;
    std::optional<Grid> grid =
        text::readFormattedFile(path, format, error, text::kMaxTextCount, chunking);
    return {std::move(grid), error};
}

// ---------------------------------------------------------------------------------------------
// The rules, case by case

struct Fault {
    Kind kind = Kind::none;
    int64_t line = 0, column = 0, offset = 0, field = 0;
    std::string text = {};
    int64_t expected = 0, found = 0;
};

struct Case {
    const char* name;
    std::string text;
    Format format;
    std::optional<Grid> grid;
    Fault fault = {};
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class CsvRules : public ::testing::TestWithParam<Case> {};

// Every case reads the same from a string, a file and a pipe fed byte by byte, and the plain
// reader agrees, the fault's line and the rows before it included.
TEST_P(CsvRules, ReadAsThePlainReaderReads) {
    const Case& c = GetParam();
    Outcome expected{c.grid, {}};
    expected.error.kind = c.fault.kind;
    expected.error.line = c.fault.line;
    expected.error.column = c.fault.column;
    expected.error.offset = c.fault.offset;
    expected.error.field = c.fault.field;
    expected.error.text = c.fault.text;
    expected.error.expected = c.fault.expected;
    expected.error.found = c.fault.found;
    const Outcome plain = plainRead(c.text, c.format);
    expected.error.dataRows = plain.error.dataRows;
    expected.error.lineText = plain.error.lineText;
    EXPECT_TRUE(sameOutcome(plain, expected)) << "the plain reader";
    EXPECT_TRUE(sameOutcome(readString(c.text, c.format), expected)) << "from a string";
    TempFile file(c.text);
    EXPECT_TRUE(sameOutcome(readFile(file.path(), c.format), expected)) << "from a file";
    EXPECT_TRUE(sameOutcome(readPipe(c.text, c.format, 1), expected)) << "byte by byte";
}

const std::string kLongDigits(text::kMaxFieldBytes + 10, '1');

INSTANTIATE_TEST_SUITE_P(
    Table, CsvRules,
    ::testing::Values(
        // Quotes.
        Case{"quoted_numbers", "\"1.5\",\"2\"\n \"3\" , \" 4 \"\n", csv(), Grid{{1.5, 2}, {3, 4}}},
        Case{"quotes_are_text_without_a_quote_character",
             "\"1.5\",2\n",
             csv(',', 0),
             std::nullopt,
             {Kind::notANumber, 1, 1, 0, 1, "\"1.5\""}},
        Case{"a_quoted_delimiter_with_thousands", "\"1,234.5\",2\n", withThousands(csv(), ','),
             Grid{{1234.5, 2}}},
        Case{"a_quoted_delimiter_without_thousands",
             "2,\"1,234.5\"\n",
             csv(),
             std::nullopt,
             {Kind::notANumber, 1, 3, 2, 2, "\"1,234.5\""}},
        Case{"a_doubled_quote_is_no_number",
             "\"1\"\"5\",2\n",
             csv(),
             std::nullopt,
             {Kind::notANumber, 1, 1, 0, 1, "\"1\"\"5\""}},
        Case{"a_quote_not_closed",
             "1,2\n3,\"4\n",
             csv(),
             std::nullopt,
             {Kind::badQuote, 2, 3, 6, 2, "\"4"}},
        Case{"text_after_a_closing_quote",
             "\"1\"x,2\n",
             csv(),
             std::nullopt,
             {Kind::badQuote, 1, 1, 0, 1, "\"1\""}},
        Case{"an_empty_quoted_field",
             "1,\"\"\n",
             csv(),
             std::nullopt,
             {Kind::emptyField, 1, 3, 2, 2, "\"\""}},
        Case{"a_quote_inside_a_field",
             "1\"2\",3\n",
             csv(),
             std::nullopt,
             {Kind::notANumber, 1, 1, 0, 1, "1\"2\""}},
        // Thousands separators.
        Case{"thousands_between_blanks", "1,234.5 -1,000,000\n2 3\n", withThousands(Format{}, ','),
             Grid{{1234.5, -1000000}, {2, 3}}},
        Case{"thousands_by_underscores", "1_000 " + std::string("\xE2\x88\x92") + "2_500.25e1\n",
             withThousands(Format{}, '_'), Grid{{1000, -25002.5}}},
        Case{"thousands_in_groups_of_three_only",
             "1,234 12,34\n",
             withThousands(Format{}, ','),
             std::nullopt,
             {Kind::notANumber, 1, 7, 6, 2, "12,34"}},
        Case{"thousands_after_the_point_are_none",
             "1.234,5\n",
             withThousands(Format{}, ','),
             std::nullopt,
             {Kind::notANumber, 1, 1, 0, 1, "1.234,5"}},
        Case{"a_thousands_separator_that_is_the_delimiter_separates_unquoted", "1,234\n",
             withThousands(csv(), ','), Grid{{1, 234}}},
        // Columns.
        Case{"a_text_column_and_a_header_left_out", "name,x,y\nalice,1,2\n\"bob, jr\",3,4\n",
             withColumns(csv(), {1, 2}, 1), Grid{{1, 2}, {3, 4}}},
        Case{"columns_in_the_order_given", "1,2,3\n4,5,6\n", withColumns(csv(), {2, 0, 2}),
             Grid{{3, 1, 3}, {6, 4, 6}}},
        Case{"columns_between_blanks", "a 1 b 2\nc 3 d 4\n", withColumns(Format{}, {1, 3}),
             Grid{{1, 2}, {3, 4}}},
        Case{"a_column_past_the_first_row",
             "1,2\n",
             withColumns(csv(), {2}),
             std::nullopt,
             {Kind::rowLength, 1, 4, 3, 0, "", 3, 2}},
        Case{"rows_left_out_of_still_count",
             "a,1\nb,2,3\n",
             withColumns(csv(), {1}),
             std::nullopt,
             {Kind::rowLength, 2, 5, 8, 3, "3", 2, 0}},
        Case{"a_kept_column_still_a_number",
             "a,1\nb,x\n",
             withColumns(csv(), {1}),
             std::nullopt,
             {Kind::notANumber, 2, 3, 6, 2, "x"}},
        // Missing values.
        Case{"missing_values", "1,,3\nNA,N/A,NaN\nnan,\"\",\"NA\"\n", withMissing(csv(), -1),
             Grid{{1, -1, 3}, {-1, -1, -1}, {-1, -1, -1}}},
        Case{"missing_as_nan_and_other_nans_kept", "NA -nan inf\n", withMissing(Format{}, kNaN),
             Grid{{kNaN, -kNaN, std::numeric_limits<double>::infinity()}}},
        Case{"an_empty_last_field_is_missing", "1,2,\n", withMissing(csv(), 0), Grid{{1, 2, 0}}},
        Case{"missing_values_only_when_asked",
             "1,NA\n",
             csv(),
             std::nullopt,
             {Kind::notANumber, 1, 3, 2, 2, "NA"}},
        Case{"other_spellings_are_not_missing",
             "1,na\n",
             withMissing(csv(), 0),
             std::nullopt,
             {Kind::notANumber, 1, 3, 2, 2, "na"}},
        // Trailing delimiters.
        Case{"a_trailing_delimiter_on_every_row", "1;2;\n3;4; \r\n", csv(';'),
             Grid{{1, 2}, {3, 4}}},
        Case{"a_trailing_delimiter_on_a_later_row_only",
             "1,2\n3,4,\n",
             csv(),
             std::nullopt,
             {Kind::trailingDelimiter, 2, 5, 8, 3}},
        Case{"a_later_row_without_the_trailing_delimiter",
             "1,2,\n3,4\n",
             csv(),
             std::nullopt,
             {Kind::trailingDelimiter, 2, 4, 8, 0}},
        // Other encodings, and what no value holds.
        Case{"utf16_little_endian",
             std::string("\xFF\xFE"
                         "1\0,\0"
                         "2\0",
                         8),
             csv(),
             std::nullopt,
             {Kind::otherEncoding, 1, 1, 0, 0, "\\xFF\\xFE"}},
        Case{"utf16_big_endian",
             std::string("\xFE\xFF\0"
                         "1",
                         4),
             Format{},
             std::nullopt,
             {Kind::otherEncoding, 1, 1, 0, 0, "\\xFE\\xFF"}},
        Case{"utf32_little_endian",
             std::string("\xFF\xFE\0\0"
                         "1\0\0\0",
                         8),
             Format{},
             std::nullopt,
             {Kind::otherEncoding, 1, 1, 0, 0, "\\xFF\\xFE\\x00\\x00"}},
        Case{"a_control_character_ends_a_value_at_once",
             std::string("1 2\n3 \x01z\xFF", 9),
             Format{},
             std::nullopt,
             {Kind::notANumber, 2, 3, 6, 2, "\x01z"}},
        Case{"a_nul_character",
             std::string("\0\0\0", 3),
             Format{},
             std::nullopt,
             {Kind::notANumber, 1, 1, 0, 1, std::string("\0\0\0", 3)}},
        Case{"a_field_too_long",
             "1 " + kLongDigits + "\n",
             Format{},
             std::nullopt,
             {Kind::tooLarge, 1, 3, 2, 2, std::string(64, '1')}},
        Case{"a_long_field_that_ends_in_time",
             "1 " + std::string(text::kMaxFieldBytes - 1, '1') + "\n", Format{},
             Grid{{1, std::numeric_limits<double>::infinity()}}}),
    [](const auto& info) { return info.param.name; });

TEST(CsvRules, RefusesFormatsItCannotRead) {
    Format blankQuote;
    blankQuote.quote = '"';
    Format singleQuote = csv(',', '\'');
    Format point = withThousands(Format{}, '.');
    Format negative = withColumns(csv(), {0, -1});
    for (const Format& format : {blankQuote, singleQuote, point, negative}) {
        Matrix::TextError error;
        EXPECT_EQ(Matrix::readTextFromString("1,2\n", format, &error), nullptr);
        EXPECT_EQ(error.kind, Kind::badFormat) << error.message;
    }
}

// The line of a fault, for messages: whole, up to its break, or its first 256 bytes of whole
// characters; the rows of data before it counted.
TEST(CsvRules, KeepsTheFaultsLine) {
    Matrix::TextError error;
    EXPECT_EQ(Matrix::readTextFromString("# c\n1,2\n3,x,5\r\n6\n", csv(), &error), nullptr);
    EXPECT_EQ(error.lineText, "3,x,5");
    EXPECT_EQ(error.dataRows, 1);
    const std::string wide = "1," + std::string(300, 'y');
    const std::string e = "\xC3\xA9";
    EXPECT_EQ(Matrix::readTextFromString(std::string(255, '1') + e + "x 2", Format{}, &error),
              nullptr);
    EXPECT_EQ(error.lineText, std::string(255, '1'));  // the letter that crosses byte 256 is left
    const Outcome piped = readPipe(wide + "\n", csv(), 7);
    EXPECT_EQ(piped.error.lineText, wide.substr(0, 256));
}

// ---------------------------------------------------------------------------------------------
// Random texts against the plain reader

// Random CSV as spreadsheets and pandas write it, for the format given: quoted and unquoted
// values, thousands separators, missing values, text columns where the format leaves them out, a
// trailing delimiter on every row now and then; with faults, odd fields, broken quotes, rows of
// another length or end, and bytes that are not UTF-8.
std::string randomCsv(std::mt19937_64& rng, const Format& format, std::size_t fields, bool faults) {
    static const char* const kBreaks[] = {"\n", "\n", "\r\n", "\r", "\xE2\x80\xA8", "\xC2\x85"};
    static const char* const kOdd[] = {"x",     "1e",       "\"",  "\"1",         "1\"", "\"1\"\"",
                                       "12,34", "1,2345",   "N A", "\x01",        "#",   "\"1\" 2",
                                       "1 2",   "\xC3\xA9", "na",  "\xE2\x88\x92"};
    static const char* const kMissing[] = {"", "NA", "N/A", "NaN", "nan"};
    static const char* const kText[] = {"alice", "\"bob, jr\"", "\"say \"\"hi\"\"\"", "", "x y"};
    static const char* const kInvalid[] = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xFF"};
    const auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
    const auto chance = [&](unsigned n) { return rng() % n == 0; };
    const char d = format.delimiter;
    test::SpecialValues values(rng());
    const auto number = [&]() -> std::string {
        const double v = values();
        char buffer[64];
        std::string t(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
        if (format.thousands != 0 && chance(2) && std::isfinite(v)) {
            // A whole part of 4 to 10 digits, grouped.
            std::string whole = std::to_string(1000 + rng() % 9999999999ull);
            for (std::size_t at = whole.size(); at > 3; at -= 3)
                whole.insert(at - 3, 1, format.thousands);
            t = (chance(3) ? "-" : "") + whole + (chance(2) ? ".5" : "");
        }
        return t;
    };
    const auto keeps = [&](std::size_t f) {
        return format.columns.empty() || std::find(format.columns.begin(), format.columns.end(),
                                                   static_cast<int32_t>(f)) != format.columns.end();
    };
    const bool trailing = d != 0 && !format.missing && chance(4);
    std::string text;
    if (chance(8)) text += "\xEF\xBB\xBF";
    for (int32_t h = 0; h < format.skipRows; ++h)
        text += std::string("name,\"x, y\",z") + pick(kBreaks);
    const std::size_t rows = 1 + rng() % 8;
    for (std::size_t r = 0; r < rows; ++r) {
        if (chance(6))
            text += chance(2) ? std::string(" ") + pick(kBreaks) : "# 1,2" + pick(kBreaks);
        std::size_t count = fields;
        if (faults && chance(10))
            count = chance(2) ? count + 1 : std::max<std::size_t>(count, 2) - 1;
        for (std::size_t f = 0; f < count; ++f) {
            if (f > 0) text += d == 0 ? std::string(chance(3) ? "  " : " ") : std::string(1, d);
            if (d != 0 && chance(6)) text += " ";
            std::string field;
            if (!keeps(f))
                field = d == 0 ? "word" : pick(kText);
            else if (format.missing && chance(5))
                field = pick(kMissing);
            else if (faults && chance(25))
                field = pick(kOdd);
            else
                field = number();
            if (d == 0 && field.empty()) field = "1";
            const bool quoted = format.quote != 0 && chance(3) && !field.empty() && field[0] != '"';
            if (quoted) field = "\"" + std::string(chance(4) ? " " : "") + field + "\"";
            text += field;
            if (d != 0 && chance(6)) text += " ";
        }
        if (trailing && !(faults && chance(8))) text.push_back(d);
        if (r + 1 < rows || chance(2)) text += pick(kBreaks);
    }
    if (faults && chance(4)) text.insert(rng() % (text.size() + 1), pick(kInvalid));
    return text;
}

// A random format of every feature: delimiter, quote, thousands, columns, missing, skipRows.
Format randomFormat(std::mt19937_64& rng, std::size_t fields) {
    static const char kDelimiters[] = {0, ',', ';', '\t'};
    Format format;
    format.delimiter = kDelimiters[rng() % 4];
    if (format.delimiter != 0 && rng() % 3 != 0) format.quote = '"';
    if (rng() % 3 == 0) format.thousands = rng() % 2 ? ',' : '_';
    if (format.thousands == ',' && format.delimiter == ',' && format.quote == 0)
        format.thousands = '_';
    if (rng() % 3 == 0)
        for (std::size_t f = 0; f < fields; ++f)
            if (rng() % 2) format.columns.push_back(static_cast<int32_t>(f));
    if (rng() % 3 == 0) format.missing = rng() % 2 ? kNaN : -1.0;
    format.skipRows = static_cast<int32_t>(rng() % 4 == 0 ? 1 + rng() % 2 : 0);
    return format;
}

TEST(CsvOracle, AgreesOnRandomTexts) {
    std::mt19937_64 rng(20261225);
    int read = 0;
    for (int round = 0; round < 1000 * kRounds; ++round) {
        const std::size_t fields = 1 + rng() % 5;
        const Format format = randomFormat(rng, fields);
        const bool faults = round % 3 == 2;
        const std::string text = randomCsv(rng, format, fields, faults);
        const Outcome expected = plainRead(text, format);
        read += expected.grid ? 1 : 0;
        ASSERT_TRUE(sameOutcome(readString(text, format), expected))
            << "round " << round << " text \"" << text << "\"";
        if (round % 10 == 0) {
            ASSERT_TRUE(sameOutcome(readPipe(text, format, 1 + rng() % 7), expected))
                << "round " << round << " text \"" << text << "\"";
        }
    }
    EXPECT_GT(read, 500 * kRounds);
}

// ---------------------------------------------------------------------------------------------
// Streams that go wrong

// What reading an endless pipe gave: the outcome, how long it took and how many bytes the
// writer had put into the pipe when the reader closed it.
struct EndlessRead {
    Outcome outcome;
    double seconds = 0;
    uint64_t written = 0;
};

// Reads the pipe that `generate` writes from another thread until the reader closes it.
template <class Generate>
EndlessRead readEndlessPipe(const Format& format, Generate generate) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    uint64_t written = 0;
    std::thread writer([&] {
        std::string chunk;
        for (uint64_t i = 0;; ++i) {
            chunk.clear();
            generate(chunk, i);
            for (std::size_t done = 0; done < chunk.size();) {
                const ssize_t n = ::write(fds[1], chunk.data() + done, chunk.size() - done);
                if (n <= 0) {
                    ::close(fds[1]);
                    return;
                }
                done += static_cast<std::size_t>(n);
                written += static_cast<uint64_t>(n);
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = readFile("/dev/fd/" + std::to_string(fds[0]), format);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fds[0]);
    writer.join();
    return {outcome, seconds, written};
}

// Generators that never end, each with a fault early on, are refused at the fault, with the
// fault's own message, having read a bounded amount past it. A reader that buffered on would
// read for ever; the time bound only keeps such a fault from hanging the suite, and is wide
// enough for a loaded machine and the sanitizers (a refusal takes milliseconds).
TEST(Streams, ThatNeverEndAreRefusedAtTheirFirstFault) {
    struct Endless {
        const char* name;
        Format format;
        void (*generate)(std::string&, uint64_t);
        Kind kind;
        int64_t line, column;
    };
    const Endless cases[] = {
        {"a ragged second row that never ends", Format{},
         [](std::string& out, uint64_t i) { out = i == 0 ? "1 2\n3 4" : " 5 6 7 8 9"; },
         Kind::rowLength, 2, 5},
        {"digits that never end a field", Format{},
         [](std::string& out, uint64_t i) { out = i == 0 ? "1 2\n3 " : "1111111111111111"; },
         Kind::tooLarge, 2, 3},
        {"NUL bytes", Format{}, [](std::string& out, uint64_t) { out.assign(4096, '\0'); },
         Kind::notANumber, 1, 1},
        {"bytes that are not UTF-8 after a header", withColumns(csv(), {}, 1),
         [](std::string& out, uint64_t i) { out = i == 0 ? "x,y\n1," : "\xFF\xFE\x80"; },
         Kind::notUtf8, 2, 3},
        {"a quoted field that never closes", csv(),
         [](std::string& out, uint64_t i) { out = i == 0 ? "1,\"" : "2222"; }, Kind::tooLarge, 1,
         3},
    };
    for (const Endless& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [outcome, seconds, written] = readEndlessPipe(c.format, c.generate);
        EXPECT_FALSE(outcome.grid);
        EXPECT_EQ(outcome.error.kind, c.kind) << describe(outcome.error);
        EXPECT_EQ(outcome.error.line, c.line);
        EXPECT_EQ(outcome.error.column, c.column);
        // The longest field the reader holds is 1 MiB; the pipe holds a little more.
        EXPECT_LT(written, uint64_t{4} << 20);
        EXPECT_LT(seconds, 10.0);
    }
}

// Devices that never end: /dev/zero's first byte is no value, /dev/urandom's first bytes are no
// value or no UTF-8.
TEST(Streams, EndlessDevicesAreRefusedAtOnce) {
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        SCOPED_TRACE(device);
        if (::access(device, R_OK) != 0) GTEST_SKIP() << device << " cannot be read";
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = readFile(device, csv());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(outcome.grid);
        EXPECT_TRUE(outcome.error.kind == Kind::notANumber || outcome.error.kind == Kind::notUtf8 ||
                    outcome.error.kind == Kind::emptyField ||
                    outcome.error.kind == Kind::badQuote ||
                    outcome.error.kind == Kind::otherEncoding)
            << describe(outcome.error);
        EXPECT_LT(outcome.error.offset, 4096);
        EXPECT_LT(seconds, 10.0);  // a hang guard: the refusal itself takes milliseconds
    }
}

// ---------------------------------------------------------------------------------------------
// Threads

// Small texts whose line feeds stand next to everything a chunk edge could break (CR LF, quotes,
// a trailing delimiter, skipped and comment lines, multi-byte breaks, a byte-order mark, faults
// on either side), each read in chunks of every size from one byte up: the outcome of one pass.
TEST(CsvThreads, ChunkEdgesNextToEveryAwkwardByte) {
    SettingsGuard guard;
    struct Awkward {
        std::string text;
        Format format;
    };
    Format skipOne = csv();
    skipOne.skipRows = 1;
    const Awkward texts[] = {
        {"1,2\r\n3,4\r\n\r\n5,6\n", csv()},
        {"\"1\",\"2\"\n\n\"3\" ,4\n# c,\"\n5,\"6\"\n", csv()},
        {"1,2,\n3,4,\n5,6,\n", csv()},
        {"1,2,\n3,4\n5,6,\n", csv()},
        {"h,\"a\nb\"\n1,2\n3,4\n", skipOne},
        {"\xEF\xBB\xBF"
         "1 2\xE2\x80\xA8\n3 4\xC2\x85\n5 6",
         Format{}},
        {"1;;3\nNA;5;6\n;;\n", withMissing(csv(';'), -1)},
        {"a,1,2\nb,3,4\nc,5\n", withColumns(csv(), {2, 1})},
        {"1 2\n3 4\n5 x\n7 8\n", Format{}},
        {"1,2\n3,\xFF\n5,6\n", csv()},
        {"1,234 5\n6 7,890\n", withThousands(Format{}, ',')},
    };
    for (const Awkward& a : texts) {
        SCOPED_TRACE(a.text);
        Matrix::setThreadCount(1);
        const Outcome one = readString(a.text, a.format);
        EXPECT_TRUE(sameOutcome(one, plainRead(a.text, a.format)));
        Matrix::setThreadCount(3);
        for (std::size_t bytes = 1; bytes <= a.text.size(); ++bytes)
            ASSERT_TRUE(sameOutcome(readStringInChunks(a.text, a.format, {1e-9, bytes}), one))
                << "chunks of " << bytes;
    }
}

// Texts of many rows and every feature, read at several thread counts with chunks of a few
// hundred bytes (so every text is cut many times), from memory and from a file: the grid bit for
// bit and the fault field for field are those of one pass, which are the plain reader's.
TEST(CsvThreads, SameGridAndFaultAtEveryThreadCount) {
    SettingsGuard guard;
    std::mt19937_64 rng(77);
    const int32_t cpus = detail::availableCpus();
    for (int round = 0; round < 20 * kRounds; ++round) {
        const std::size_t fields = 1 + rng() % 4;
        const Format format = randomFormat(rng, fields);
        std::string text;
        while (text.size() < 20000) {
            std::string part = randomCsv(rng, format, fields, false);
            if (!text.empty()) {
                Format plainPart = format;
                plainPart.skipRows = 0;
                part = randomCsv(rng, plainPart, fields, false);
                if (part.rfind("\xEF\xBB\xBF", 0) == 0) part.erase(0, 3);
            }
            text += part;
            if (text.back() != '\n' && text.back() != '\r') text += "\n";
        }
        // A third of the texts get one fault somewhere.
        if (round % 3 == 2) text.insert(rng() % text.size(), round % 2 ? "\xFF" : "x,");
        Matrix::setThreadCount(1);
        const Outcome one = readString(text, format);
        ASSERT_TRUE(sameOutcome(one, plainRead(text, format))) << "round " << round;
        TempFile file(text);
        const text::Chunking chunking{1.0, 100 + rng() % 700};
        for (const int32_t count : {2, 3, 7, cpus}) {
            Matrix::setThreadCount(count);
            ASSERT_TRUE(sameOutcome(readStringInChunks(text, format, chunking), one))
                << "round " << round << " threads " << count;
            ASSERT_TRUE(sameOutcome(readFileInChunks(file.path(), format, chunking), one))
                << "round " << round << " threads " << count << " from a file";
        }
    }
}

}  // namespace
}  // namespace velkar
