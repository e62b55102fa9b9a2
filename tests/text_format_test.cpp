// Reading text with a format, writing text, and files replaced whole: the files people have, the
// plain reader and writer of oracle/text.h on random texts and values, every delimiter reading back
// what it wrote, and writes that fail leaving the old file as it was.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/drivers/elimination.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/text/format_reader.h"
#include "Velkar/text/writer.h"
#include "oracle/text.h"
#include "test_util.h"

namespace velkar {
namespace {

using Kind = Matrix::TextError::Kind;
using Format = Matrix::TextFormat;
using test::sameBits;
using test::sameGrid;
using test::TempFile;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A format of delimiter and skipRows, the rest as by default.
Format delimitedBy(char delimiter, int32_t skipRows = 0) {
    // Starting from a default Format keeps the fields not named here at their defaults. A
    // delimiter of 0 means that runs of blanks separate the fields, so delimitedBy(0, 1) is the
    // blank-separated format with one header line skipped.
    Format format;
    format.delimiter = delimiter;
    format.skipRows = skipRows;
    return format;
}

const Format kBlanks{};
const Format kComma = delimitedBy(',');
const Format kSemicolon = delimitedBy(';');
const Format kTab = delimitedBy('\t');
// This copies the four constants above and so must stay below them: objects at namespace scope in
// one source file are initialised in the order of their definitions. It must also keep four
// entries, since the random-text test picks one with round % 4.
const Format kEveryFormat[] = {kBlanks, kComma, kSemicolon, kTab};

// Expected messages are built from the errno value, so the tests hold whatever wording the
// system's library uses. They also require the library to give exactly that text, with no path or
// prefix added.
std::string message(int errorNumber) {
    return std::system_category().message(errorNumber);
}

// The same bits, or a NaN for a NaN: the text writes every NaN alike.
bool sameValue(double a, double b) {
    return sameBits(a, b);
}

::testing::AssertionResult sameValues(const Grid& actual, const Grid& expected) {
    ::testing::AssertionResult shape = sameGrid(actual, expected);
    // A shape that differs must end the comparison here, because the loops below index expected
    // with the row and column numbers of actual and check no bounds.
    if (!shape) return shape;
    for (std::size_t r = 0; r < actual.size(); ++r)
        for (std::size_t c = 0; c < actual[r].size(); ++c)
            if (!sameValue(actual[r][c], expected[r][c]))
                return ::testing::AssertionFailure()
                       << "(" << r << ", " << c << "): " << actual[r][c] << " differs";
    return ::testing::AssertionSuccess();
}

std::string describe(const Matrix::TextError& e) {
    std::ostringstream out;
    out << "kind " << static_cast<int>(e.kind) << " \"" << e.message << "\" line " << e.line
        << " column " << e.column << " offset " << e.offset << " field " << e.field << " text \""
        << e.text << "\" expected " << e.expected << " found " << e.found << " data rows "
        << e.dataRows << " line text \"" << e.lineText << "\"";
    return out.str();
}

// Every field of the error but its message.
::testing::AssertionResult sameFault(const Matrix::TextError& actual,
                                     const Matrix::TextError& expected) {
    // expectedOutcome() fills in no message, so the table's cases can vouch only for the fields
    // compared here. Tests that care about the wording compare error.message themselves.
    if (actual.kind == expected.kind && actual.line == expected.line &&
        actual.column == expected.column && actual.offset == expected.offset &&
        actual.field == expected.field && actual.text == expected.text &&
        actual.expected == expected.expected && actual.found == expected.found &&
        actual.dataRows == expected.dataRows && actual.lineText == expected.lineText)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << describe(actual) << "\nexpected " << describe(expected);
}

// A read's outcome: a matrix (its grid) or none, and the error.
struct Outcome {
    // Holds a copy of the grid, so an Outcome stays valid after the matrix it came from is gone.
    // The error is kept beside a grid too, because sameOutcome() also checks that a successful
    // read reports Kind::none.
    std::optional<Grid> grid;
    Matrix::TextError error;
};

Outcome outcomeOf(const MatrixPtr& m, const Matrix::TextError& error) {
    Outcome out{std::nullopt, error};
    if (m) {
        // The counts the matrix reports must match the grid it holds. Calling front() relies on a
        // matrix that was read having at least one row: input without a data row is expected to
        // give Kind::empty and no matrix.
        EXPECT_EQ(m->rows(), static_cast<int32_t>(m->matrix()->size()));
        EXPECT_EQ(m->columns(), static_cast<int32_t>(m->matrix()->front().size()));
        out.grid = *m->matrix();
    }
    return out;
}

::testing::AssertionResult sameOutcome(const Outcome& actual, const Outcome& expected) {
    // Once this test has passed, both sides have a grid or neither has, so looking at actual alone
    // is enough below and both optionals can be dereferenced.
    if (actual.grid.has_value() != expected.grid.has_value())
        return ::testing::AssertionFailure()
               << (actual.grid ? "got a matrix, expected " + describe(expected.error)
                               : "got no matrix: " + describe(actual.error));
    if (actual.grid) {
        // With a matrix on both sides the expected error is not looked at; the actual one must
        // have been reset to Kind::none.
        if (actual.error.kind != Kind::none)
            return ::testing::AssertionFailure() << "a matrix with " << describe(actual.error);
        return sameValues(*actual.grid, *expected.grid);
    }
    return sameFault(actual.error, expected.error);
}

Outcome readString(const std::string& text, const Format& format) {
    Matrix::TextError error;
    error.kind = Kind::cannotWrite;  // overwritten on success too
    const MatrixPtr m = Matrix::readTextFromString(text, format, &error);
    return outcomeOf(m, error);
}

Outcome readFile(const std::string& path, const Format& format) {
    Matrix::TextError error;
    // Seeded with a kind that belongs to writing. If a successful read left the error untouched,
    // sameOutcome() would report a matrix that comes with an error.
    error.kind = Kind::cannotWrite;
    const MatrixPtr m = Matrix::readText(path, format, &error);
    return outcomeOf(m, error);
}

// Reads text through a pipe written from another thread in pieces of the given size.
Outcome readPipe(const std::string& text, const Format& format, std::size_t piece) {
    // The path handed to readFile() names the read end of the pipe. Small pieces let multi-byte
    // characters and CR LF pairs arrive split between two reads, which a reader must join again to
    // give the outcome it gives for the text in memory.
    return test::readThroughPipe(text, piece,
                                 [&](const std::string& path) { return readFile(path, format); });
}

// ---------------------------------------------------------------------------------------------
// Files as people have them

struct Fault {
    Kind kind = Kind::none;
    int64_t line = 0, column = 0, offset = 0, field = 0;
    std::string text = {};
    int64_t expected = 0, found = 0;
};

struct ReadCase {
    // Becomes the last part of the generated test's name, so it must be unique in the table and
    // made of letters, digits and underscores, as GoogleTest demands.
    const char* name;
    std::string text;
    Format format;
    std::optional<Grid> grid;  // the matrix, or nullopt for the fault
    Fault fault = {};
};

// GoogleTest prints a parameter with this operator; without it a failing case would be shown as a
// dump of bytes. It has to live in the namespace of ReadCase to be found by argument-dependent
// lookup.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
    return os << c.name;
}

Outcome expectedOutcome(const ReadCase& c) {
    // The message, dataRows and lineText stay at their defaults here. The parameterised test takes
    // the last two from the plain reader before it compares anything.
    Matrix::TextError e;
    e.kind = c.fault.kind;
    e.line = c.fault.line;
    e.column = c.fault.column;
    e.offset = c.fault.offset;
    e.field = c.fault.field;
    e.text = c.fault.text;
    e.expected = c.fault.expected;
    e.found = c.fault.found;
    return {c.grid, e};
}

class PeoplesFiles : public ::testing::TestWithParam<ReadCase> {};

// One expected outcome is built and four routes are held to it in turn: the plain reader, a
// string, a file and a pipe. The checks are EXPECT, not ASSERT, so a failure on one route still
// shows whether the others agree.
TEST_P(PeoplesFiles, ReadFromTextFilesAndPipesAlike) {
    const ReadCase& c = GetParam();
    Outcome expected = expectedOutcome(c);
    // The plain reader agrees, so the random comparisons below rest on a checked oracle; the
    // fault's line and the rows before it, which the table does not spell, are the plain reader's.
    const oracle::FormatResult plain = oracle::readFormattedText(c.text, c.format);
    // Because these two fields are copied from the plain reader, its own check below cannot fail
    // on them. They are tested by the three checks after it, which compare the library with the
    // plain reader.
    expected.error.dataRows = plain.error.dataRows;
    expected.error.lineText = plain.error.lineText;
    EXPECT_TRUE(sameOutcome({plain.grid, plain.error}, expected)) << "the plain reader";
    EXPECT_TRUE(sameOutcome(readString(c.text, c.format), expected)) << "from a string";
    TempFile file(c.text);
    EXPECT_TRUE(sameOutcome(readFile(file.path(), c.format), expected)) << "from a file";
    EXPECT_TRUE(sameOutcome(readPipe(c.text, c.format, 1), expected)) << "byte by byte";
}

const std::string kMinus = "\xE2\x88\x92";  // U+2212 MINUS SIGN
// Three bytes that count in the offset but not in the column: for a mark followed by "x" the table
// expects the fault at column 1, offset 3.
const std::string kBom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(
    Table, PeoplesFiles,
    ::testing::Values(
        // Data as programs write it.
        ReadCase{"csv", "1,2\n3,4\n", kComma, Grid{{1, 2}, {3, 4}}},
        ReadCase{"csv_without_final_line_break", "1,2\n3,4", kComma, Grid{{1, 2}, {3, 4}}},
        ReadCase{"csv_header_row", "x,y\n1,2.5\n", delimitedBy(',', 1), Grid{{1, 2.5}}},
        ReadCase{"csv_blanks_around_values",
                 " 1 , 2\t\n3,\xC2\xA0"
                 "4 \n",
                 kComma, Grid{{1, 2}, {3, 4}}},
        ReadCase{"semicolons", "1;-2\n", kSemicolon, Grid{{1, -2}}},
        ReadCase{"tab_separated", "1\t2\n3 \t 4\n", kTab, Grid{{1, 2}, {3, 4}}},
        ReadCase{"comments", "# made by hand\n1 2\n   # indented\n3 4\n", kBlanks,
                 Grid{{1, 2}, {3, 4}}},
        ReadCase{"crlf", "1 2\r\n3 4\r\n", kBlanks, Grid{{1, 2}, {3, 4}}},
        ReadCase{"lone_cr", "1 2\r3 4\r", kBlanks, Grid{{1, 2}, {3, 4}}},
        ReadCase{"trailing_blank_lines", "1 2\n3 4\n\n \t\n\n", kBlanks, Grid{{1, 2}, {3, 4}}},
        ReadCase{"aligned_columns", "   1.0000   -2.5000\n  10.0000    3.0000\n", kBlanks,
                 Grid{{1, -2.5}, {10, 3}}},
        ReadCase{"unicode_breaks_and_blanks",
                 "1\xC2\xA0"
                 "2\xE2\x80\xA8"
                 "3\xE3\x80\x80"
                 "4\xC2\x85"
                 "5\xE2\x80\x89"
                 "6",
                 kBlanks, Grid{{1, 2}, {3, 4}, {5, 6}}},
        ReadCase{"vertical_tab_and_form_feed", "1\v2\f3", kBlanks, Grid{{1}, {2}, {3}}},
        ReadCase{"numpy_savetxt",
                 "1.000000000000000000e+00 2.500000000000000000e+00\n"
                 "-3.000000000000000000e+00 1.000000000000000036e-10\n",
                 kBlanks, Grid{{1, 2.5}, {-3, 1e-10}}},
        ReadCase{"numpy_savetxt_csv_with_header",
                 "# x,y\n1.000000000000000000e+00,2.500000000000000000e+00\n", kComma,
                 Grid{{1, 2.5}}},
        ReadCase{"octave_save_text",
                 "# Created by Octave 8.4.0, Wed Dec 23 21:00:00 2026 UTC <me@host>\n"
                 "# name: A\n# type: matrix\n# rows: 2\n# columns: 3\n"
                 " 1 2.5 -3\n 4 5 6\n\n\n",
                 kBlanks, Grid{{1, 2.5, -3}, {4, 5, 6}}},
        ReadCase{"octave_save_ascii", " 1.00000000e+00 2.50000000e+00\n -3.00000000e+00 Inf\n",
                 kBlanks, Grid{{1, 2.5}, {-3, kInf}}},
        ReadCase{"excel_csv_with_bom", kBom + "x,y\r\n1,2.5\r\n-3,4\r\n", delimitedBy(',', 1),
                 Grid{{1, 2.5}, {-3, 4}}},
        ReadCase{"words_and_odd_numbers", "inf -inf nan -nan Infinity +1.5 .5 5. 1e999 -1e-999",
                 kBlanks, Grid{{kInf, -kInf, kNaN, -kNaN, kInf, 1.5, 0.5, 5, kInf, -0.0}}},
        ReadCase{"unicode_minus", kMinus + "1.5 2\n", kBlanks, Grid{{-1.5, 2}}},
        ReadCase{"unicode_minus_in_csv", "1," + kMinus + "inf\n", kComma, Grid{{1, -kInf}}},
        ReadCase{"negative_skip_counts_as_none", "1 2", delimitedBy(0, -3), Grid{{1, 2}}},
        // Faults, each with its place.
        ReadCase{"trailing_letters",
                 "1 12abc\n",
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 3, 2, 2, "12abc"}},
        ReadCase{"header_not_skipped",
                 "x,y\n1,2\n",
                 kComma,
                 std::nullopt,
                 {Kind::notANumber, 1, 1, 0, 1, "x"}},
        ReadCase{"comma_without_delimiter",
                 "1,2\n",
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 1, 0, 1, "1,2"}},
        ReadCase{"decimal_comma_in_semicolons",
                 "x;y\r\n1,5;2\r\n",
                 delimitedBy(';', 1),
                 std::nullopt,
                 {Kind::notANumber, 2, 1, 5, 1, "1,5"}},
        ReadCase{"blank_inside_a_field",
                 "1 2,3\n",
                 kComma,
                 std::nullopt,
                 {Kind::notANumber, 1, 1, 0, 1, "1 2"}},
        ReadCase{"comment_after_values",
                 "1 2 # total\n",
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 5, 4, 3, "#"}},
        ReadCase{
            "hexadecimal", "0x10", kBlanks, std::nullopt, {Kind::notANumber, 1, 1, 0, 1, "0x10"}},
        ReadCase{"exponent_without_digits",
                 "1 1e",
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 3, 2, 2, "1e"}},
        ReadCase{"unicode_minus_in_exponent",
                 "1e" + kMinus + "3",
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 1, 0, 1, "1e" + kMinus + "3"}},
        ReadCase{"unicode_minus_alone",
                 kMinus,
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 1, 0, 1, kMinus}},
        ReadCase{"columns_count_characters",
                 kMinus + "1 x",
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 4, 5, 2, "x"}},
        ReadCase{"offset_counts_the_bom",
                 kBom + "x",
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 1, 3, 1, "x"}},
        ReadCase{"long_token_clipped",
                 std::string(100, 'x'),
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 1, 0, 1, std::string(64, 'x')}},
        ReadCase{"clipped_before_a_character",
                 std::string(63, 'x') + "\xC3\xA9",
                 kBlanks,
                 std::nullopt,
                 {Kind::notANumber, 1, 1, 0, 1, std::string(63, 'x')}},
        ReadCase{"empty_field", "1,,2\n", kComma, std::nullopt, {Kind::emptyField, 1, 3, 2, 2}},
        ReadCase{"trailing_delimiter_on_every_row", "1,2,\n3,4 , \n", kComma, Grid{{1, 2}, {3, 4}}},
        ReadCase{"trailing_delimiter_not_on_the_first_row",
                 "1,2\n3,4,\n",
                 kComma,
                 std::nullopt,
                 {Kind::trailingDelimiter, 2, 5, 8, 3}},
        ReadCase{"trailing_delimiter_missing_on_a_later_row",
                 "1,2,\n3,4\n",
                 kComma,
                 std::nullopt,
                 {Kind::trailingDelimiter, 2, 4, 8, 0}},
        ReadCase{"leading_delimiter", "\t1\n", kTab, std::nullopt, {Kind::emptyField, 1, 1, 0, 1}},
        ReadCase{"short_row",
                 "1 2\n3\n",
                 kBlanks,
                 std::nullopt,
                 {Kind::rowLength, 2, 2, 5, 0, "", 2, 1}},
        ReadCase{"long_row",
                 "1 2\n3 4 5 6\n",
                 kBlanks,
                 std::nullopt,
                 {Kind::rowLength, 2, 5, 8, 3, "5", 2, 0}},
        ReadCase{"long_csv_row",
                 "1,2\n3,4,5 ,6\n",
                 kComma,
                 std::nullopt,
                 {Kind::rowLength, 2, 5, 8, 3, "5", 2, 0}},
        ReadCase{"crlf_is_one_line_break",
                 "1 2\r\n3\r\n",
                 kBlanks,
                 std::nullopt,
                 {Kind::rowLength, 2, 2, 6, 0, "", 2, 1}},
        ReadCase{"lines_count_from_the_start",
                 "h\n\n# c\n1 2\n3",
                 delimitedBy(0, 1),
                 std::nullopt,
                 {Kind::rowLength, 5, 2, 12, 0, "", 2, 1}},
        ReadCase{"invalid_utf8",
                 "1 2\n3 \xC3\x28\n",
                 kBlanks,
                 std::nullopt,
                 {Kind::notUtf8, 2, 3, 6, 0, "\\xC3"}},
        ReadCase{"latin1_header",
                 "x\xE9t\xE9\n1\n",
                 delimitedBy(0, 1),
                 std::nullopt,
                 {Kind::notUtf8, 1, 2, 1, 0, "\\xE9"}},
        ReadCase{"surrogate_in_a_comment",
                 "1\n# \xED\xA0\x80\n",
                 kBlanks,
                 std::nullopt,
                 {Kind::notUtf8, 2, 3, 4, 0, "\\xED\\xA0\\x80"}},
        ReadCase{"empty_input", "", kBlanks, std::nullopt, {Kind::empty}},
        ReadCase{
            "only_blanks_and_comments", "\n \t\n# nothing\n", kComma, std::nullopt, {Kind::empty}},
        ReadCase{"header_alone", "x,y\n", delimitedBy(',', 1), std::nullopt, {Kind::empty}},
        ReadCase{"bom_alone", kBom, kBlanks, std::nullopt, {Kind::empty}},
        ReadCase{"unknown_delimiter", "1|2", delimitedBy('|'), std::nullopt, {Kind::badFormat}}),
    [](const auto& info) { return info.param.name; });

TEST(ReadText, RefusesCountsBeyondTheLimit) {
    Matrix::TextError error;
    // The last argument limits rows and columns alike, and a count equal to it is still accepted:
    // two rows of two values pass with a limit of 2.
    EXPECT_TRUE(text::readFormattedText("1 2\n3 4", kBlanks, error, 2).has_value());
    EXPECT_FALSE(text::readFormattedText("1 2 3", kBlanks, error, 2).has_value());
    EXPECT_EQ(error.kind, Kind::tooLarge);
    EXPECT_EQ(error.line, 1);
    EXPECT_FALSE(text::readFormattedText("1\n\n2\n3\n", kBlanks, error, 2).has_value());
    EXPECT_EQ(error.kind, Kind::tooLarge);
    EXPECT_EQ(error.line, 4);
}

TEST(ReadText, ReportsWhyAFileCannotBeRead) {
    struct Case {
        std::string path;
        Kind kind;
        std::string message;
    };
    // The NUL case gives its length of 6, since a plain literal would end at the NUL, name /tmp
    // and fail with EISDIR instead. The case of /tmp itself must count as a failure to open,
    // although Linux lets a directory be opened for reading and refuses only the read.
    // /proc/self/mem can be opened, but address 0 is not mapped, so its first read fails with EIO
    // and gives the other kind.
    const Case cases[] = {
        {"", Kind::cannotOpen, "the path is empty"},
        {"/nonexistent/velkar.csv", Kind::cannotOpen, message(ENOENT)},
        {"/tmp", Kind::cannotOpen, message(EISDIR)},
        {std::string("/tmp\0x", 6), Kind::cannotOpen, "the path holds a NUL character"},
        {"/proc/self/mem", Kind::cannotRead, message(EIO)},
    };
    for (const Case& c : cases) {
        Matrix::TextError error;
        EXPECT_FALSE(Matrix::readText(c.path, kBlanks, &error)) << c.path;
        EXPECT_EQ(error.kind, c.kind) << c.path;
        EXPECT_EQ(error.message, c.message) << c.path;
    }
    // Without a place for the error, and with the default format.
    EXPECT_FALSE(Matrix::readText("/nonexistent/velkar.csv"));
    // From here the calls leave out the format and the error, so the defaults must read
    // blank-separated text and a missing error pointer must be accepted on success as well as on
    // failure.
    TempFile file("1 2\n3 4\n");
    const MatrixPtr m = Matrix::readText(file.path());
    ASSERT_TRUE(m);
    EXPECT_TRUE(sameGrid(*m->matrix(), {{1, 2}, {3, 4}}));
    EXPECT_TRUE(Matrix::readTextFromString("5"));
}

TEST(ReadText, LinesCrossReadBlocks) {
    // Lines longer than the read block, and many short lines ended by each kind of break (CR LF
    // pairs and lone CRs meet the blocks' edges); files and pipes read as the text in memory, and
    // a fault at the end is placed by the file's offsets.
    std::string longRow;
    // A field such as "1.25," takes five bytes, so a row is 40000 * 5 + 1 = 200001 bytes long and
    // has 40001 fields with the closing 7.
    for (int i = 0; i < 40000; ++i)
        longRow += "1.25,";
    longRow += "7";
    struct Case {
        std::string body, lineBreak;
        std::size_t rows, columns;
    };
    // The three long rows are ended by LF, by CR LF and by the end of the text. The separate
    // lineBreak is what ends the last one when a broken line is appended below.
    std::vector<Case> cases = {{longRow + "\n" + longRow + "\r\n" + longRow, "\n", 3, 40001}};
    // The running number makes lines grow from one digit to five, so the breaks drift against the
    // edges of any fixed block instead of falling at the same distance each time.
    for (const char* lineBreak : {"\n", "\r", "\r\n", "\v", "\xE2\x80\xA8"}) {
        std::string body;
        for (int i = 0; i < 30000; ++i)
            body += "1.25,-2," + std::to_string(i) + lineBreak;
        cases.push_back({body, lineBreak, 30000, 3});
    }
    for (const Case& c : cases) {
        TempFile file(c.body);
        const Outcome read = readFile(file.path(), kComma);
        ASSERT_TRUE(read.grid) << describe(read.error);
        EXPECT_EQ(read.grid->size(), c.rows);
        EXPECT_EQ(read.grid->front().size(), c.columns);
        EXPECT_TRUE(sameOutcome(read, readString(c.body, kComma)));
        // 4093 is odd, so pieces of this size do not line up with blocks of a power of two and the
        // seams fall at changing places.
        EXPECT_TRUE(sameOutcome(readPipe(c.body, kComma, 4093), read));

        // For the long rows this break ends the last line. The other bodies already end in one, so
        // it adds a blank line, which moves the line number of the fault but not the count of
        // rows.
        std::string text = c.body + c.lineBreak;
        for (std::size_t k = 0; k < c.columns; ++k)
            text += "1,";
        // The broken line has one field more than the rows before it. Although "x" is not a number
        // either, the fault expected is rowLength: the surplus is noticed before the field is
        // parsed. It is the text's last byte, hence the offset of size() - 1.
        text += "x";
        const Outcome fromString = readString(text, kComma);
        ASSERT_FALSE(fromString.grid);
        EXPECT_EQ(fromString.error.kind, Kind::rowLength);
        EXPECT_EQ(fromString.error.text, "x");
        EXPECT_EQ(fromString.error.offset, static_cast<int64_t>(text.size() - 1));
        TempFile broken(text);
        EXPECT_TRUE(sameOutcome(readFile(broken.path(), kComma), fromString));
        EXPECT_TRUE(sameOutcome(readPipe(text, kComma, 4093), fromString));
    }
}

// ---------------------------------------------------------------------------------------------
// The format reader against the plain reader of oracle/text.h

// Random text of rows and fields as people and programs write them: numbers in every form,
// comments, blank lines, headers, every line break, blanks of every kind; with faults, odd
// fields, rows of another length and bytes that are not UTF-8 now and then. Rows have `columns`
// fields (when not 0) or a random count.
std::string randomFormatText(std::mt19937_64& rng, const Format& format, bool faults,
                             std::size_t columns = 0) {
    // Repeated entries are weights: LF is drawn three times in eleven and CR LF twice, while the
    // rarer breaks come once each.
    static const char* const kBreaks[] = {"\n", "\n",           "\n",           "\r\n",     "\r\n",
                                          "\r", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\v",
                                          "\f"};
    static const char* const kBlankRun[] = {
        " ", " ", "  ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x89", " \t"};
    // Whether an entry is a fault depends on the format and the place: "1,5" is two fields when
    // the delimiter is a comma, and "#" at the start of a line opens a comment. The outcome is
    // therefore taken from the plain reader and not from the fact that an odd field was used.
    static const char* const kOdd[] = {"12abc",
                                       "x",
                                       "1e",
                                       "0x10",
                                       "",
                                       "1,5",
                                       "\xE2\x88\x92",
                                       "#",
                                       "+-1",
                                       "nan(",
                                       ".",
                                       ("1e\xE2\x88\x92"
                                        "2"),  // the escape ends before the 2
                                       "\xC3\xA9",
                                       "--1",
                                       "inf5"};
    static const char* const kWords[] = {"inf",
                                         "-inf",
                                         "+inf",
                                         "nan",
                                         "-nan",
                                         "NaN",
                                         "-Infinity",
                                         "INF",
                                         "nan(7)",
                                         "+.5",
                                         "5.",
                                         "-0",
                                         "1e999",
                                         "-1e-999",
                                         "00012",
                                         "1E+2",
                                         "2.4703282292062328e-324"};
    static const char* const kInvalid[] = {
        "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\xFF"};
    const auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
    // True once in n draws on average. Each call takes a number from rng, so adding or removing
    // one changes everything drawn after it from the same seed.
    const auto chance = [&](unsigned n) { return rng() % n == 0; };
    const char d = format.delimiter;
    const auto blanks = [&] {
        std::string b = pick(kBlankRun);
        // Where the tab is the delimiter, a tab among the blanks would start another field and so
        // add an empty one to a text meant to be free of faults.
        if (d == '\t') std::replace(b.begin(), b.end(), '\t', ' ');
        return b;
    };
    test::SpecialValues values(rng());
    const auto value = [&]() -> std::string {
        if (chance(6)) return pick(kWords);
        char buffer[64];
        const double v = values();
        std::string t;
        switch (rng() % 4) {
            case 0: {
                const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
                // std::to_chars writes no terminating NUL, so the end has to come from the pointer
                // it returns.
                t.assign(buffer, r.ptr);
                break;
            }
            case 1:
                // Gives 19 significant digits, more than the 17 that are enough to identify a
                // double, so the reader has to round correctly from surplus digits. It is the form
                // of the table's numpy_savetxt case.
                std::snprintf(buffer, sizeof buffer, "%.18e", v);
                t = buffer;
                break;
            case 2:
                // The remainder keeps the number within a million of zero, so "%.4f" needs about a
                // dozen characters. A value near 1e308 printed this way would have over 300 digits
                // and be cut off by the buffer. An infinity becomes a NaN here.
                std::snprintf(buffer, sizeof buffer, "%.4f", std::fmod(v, 1e6));
                t = buffer;
                break;
            default:
                std::snprintf(buffer, sizeof buffer, "%g", v);
                t = buffer;
        }
        // Replaces the one-byte minus by the three-byte sign in a third of the negative numbers.
        // Only a leading sign is exchanged, since the same character in an exponent is a fault in
        // the table above.
        if (!t.empty() && t[0] == '-' && chance(3)) t = "\xE2\x88\x92" + t.substr(1);
        return t;
    };

    std::string text;
    if (chance(6)) text += "\xEF\xBB\xBF";
    // One line for each row the format skips. It may be empty or hold words and a non-ASCII
    // character, none of which would pass as data, so a reader that skips too few lines is likely
    // to stumble on it.
    for (int32_t h = 0; h < format.skipRows; ++h)
        text +=
            std::string(chance(2) ? "x,y z" : "") + (chance(3) ? "\xC3\xA9" : "") + pick(kBreaks);
    const std::size_t rows = 1 + rng() % 10;
    if (columns == 0) columns = 1 + rng() % 6;
    for (std::size_t r = 0; r < rows; ++r) {
        // A blank line or a comment may come before any row, the first included. The comment
        // contains a comma, blanks and numbers on purpose: a reader that took it for data would
        // find fields in it.
        if (chance(5)) text += chance(2) ? blanks() + pick(kBreaks) : "# note, 1 2" + pick(kBreaks);
        if (chance(4) && d == 0) text += blanks();
        std::size_t count = columns;
        // One row in twelve gets a field too many or too few. Raising the count to at least 2
        // before the subtraction keeps one field in the row: 4 becomes 3, while 1 stays 1.
        if (faults && chance(12))
            count = chance(2) ? count + 1 : std::max<std::size_t>(count, 2) - 1;
        for (std::size_t c = 0; c < count; ++c) {
            if (c > 0) {
                // Without a delimiter at least one blank has to stand between two fields, or they
                // would run together into one token. With a delimiter the blanks on either side of
                // it are optional and must be ignored.
                if (d == 0) {
                    text += blanks();
                } else {
                    if (chance(4)) text += blanks();
                    text.push_back(d);
                    if (chance(4)) text += blanks();
                }
            }
            // Only texts with faults draw from the odd fields, about one field in forty, so that
            // several rows are usually read before something goes wrong and the count of data rows
            // in the error is tested too.
            text += faults && chance(40) ? pick(kOdd) : value();
        }
        if (chance(5)) text += blanks();
        // Rows are always separated, but the last one gets its break only half the time, so texts
        // that end in the middle of a line are covered.
        if (r + 1 < rows || chance(2)) text += pick(kBreaks);
    }
    // The position is any byte from the start to just past the end, so the bytes can also land
    // inside a multi-byte character or a byte order mark.
    if (faults && chance(3)) text.insert(rng() % (text.size() + 1), pick(kInvalid));
    return text;
}

TEST(FormatReaderOracle, AgreesOnRandomTexts) {
    std::mt19937_64 rng(20261223);
    int read = 0;
    for (int round = 0; round < 3000; ++round) {
        // Four formats and a fault in every third round have no common factor, so each format gets
        // texts with faults and texts without.
        Format format = kEveryFormat[round % 4];
        format.skipRows = static_cast<int32_t>(rng() % 3 == 0 ? rng() % 3 : 0);
        // A third of the 3000 rounds may contain faults, which leaves 2000 made to be readable.
        // The lower bound on successful reads at the end allows for some of them failing but not
        // for a whole class of texts being refused.
        const bool faults = round % 3 == 2;
        const std::string text = randomFormatText(rng, format, faults);
        const oracle::FormatResult plain = oracle::readFormattedText(text, format);
        const Outcome expected{plain.grid, plain.error};
        read += plain.grid ? 1 : 0;
        ASSERT_TRUE(sameOutcome(readString(text, format), expected))
            << "round " << round << " text \"" << text << "\"";
        // Pieces of 1 to 7 bytes are shorter than most lines and can split the two- and three-byte
        // characters in the text at any point.
        if (round % 10 == 0) {
            ASSERT_TRUE(sameOutcome(readPipe(text, format, 1 + rng() % 7), expected))
                << "round " << round;
        }
    }
    // Most texts read, so the values are compared and not only the faults.
    EXPECT_GT(read, 1500);
}

TEST(FormatReaderOracle, AgreesOnLargeFiles) {
    // Many rows, so that lines and CR LF pairs meet the read blocks' edges.
    std::mt19937_64 rng(11);
    for (const Format& format : kEveryFormat) {
        std::string text;
        while (text.size() < 300000) {
            // The column count is fixed at 3 because the parts are joined into one file, where
            // rows of differing lengths would be a fault. The formats in kEveryFormat skip no
            // lines, so no header ends up in the middle.
            std::string part = randomFormatText(rng, format, false, 3);
            if (!part.empty() && part[0] == '\xEF') part.erase(0, 3);  // a mark only at the start
            text += part;
            // A part may end without a break, and its last number would then merge with the first
            // of the next part. After a part that ended in another kind of break this only adds a
            // blank line.
            if (text.back() != '\n') text += "\r\n";
        }
        const oracle::FormatResult plain = oracle::readFormattedText(text, format);
        const Outcome expected{plain.grid, plain.error};
        // The comparison below would also pass if both readers refused the file, so it is made
        // sure first that the text is readable.
        ASSERT_TRUE(expected.grid);
        TempFile file(text);
        EXPECT_TRUE(sameOutcome(readFile(file.path(), format), expected));
        // A fault near the end, after many blocks.
        const std::string broken =
            text + "1" + std::string(1, format.delimiter ? format.delimiter : ' ') + "\xFF\n";
        const oracle::FormatResult plainBroken = oracle::readFormattedText(broken, format);
        TempFile brokenFile(broken);
        EXPECT_TRUE(sameOutcome(readFile(brokenFile.path(), format),
                                {plainBroken.grid, plainBroken.error}));
        // Two bytes, the "1" and the separator, stand between the end of the good text and the
        // byte 0xFF, which cannot occur in UTF-8. This checks the plain reader by arithmetic,
        // independently of the library.
        EXPECT_EQ(plainBroken.error.offset, static_cast<int64_t>(text.size() + 2));
    }
}

// ---------------------------------------------------------------------------------------------
// Writing text

struct ValueCase {
    double value;
    const char* text;
};

TEST(ToText, WritesTheShortestTextThatReadsBack) {
    // Small values show where the form changes: 0.001 stays fixed although 1e-03 is just as long,
    // while 1e-5 becomes 1e-05 because 0.00001 takes seven characters against five. Length alone
    // does not decide for large integers: 9223372036854775808 has 19 characters, yet the 21 of
    // 9.223372036854776e+18 are wanted, with no digits beyond those needed to read the value back.
    const ValueCase cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e20, "1e+20"},
        {1e15, "1e+15"},
        {123456.0, "123456"},
        {0.1, "0.1"},
        {1e-5, "1e-05"},
        {0.001, "0.001"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "nan"},
        {-kNaN, "nan"},                                                // the sign is lost
        {std::bit_cast<double>(uint64_t{0x7FF0000000000123}), "nan"},  // the payload too
        {1.0004652326668046e18, "1.0004652326668046e+18"},             // not 1000465232666804608
        {9223372036854775808.0, "9.223372036854776e+18"},              // not 9223372036854775808
        {9007199254740992.0, "9007199254740992"},
        {123456789012345680000.0, "1.2345678901234568e+20"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const ValueCase& c : cases) {
        const MatrixPtr m = Matrix::initWithValue(c.value, 1, 1);
        EXPECT_EQ(m->toText(), std::string(c.text) + "\n") << c.text;
        // The same table checks the plain writer, so the comparison on random values further down
        // rests on an oracle whose results are known for these cases.
        EXPECT_EQ(oracle::valueText(c.value), c.text) << "the plain writer, " << c.text;
    }
}

TEST(ToText, LaysOutRowsAndDelimiters) {
    const MatrixPtr m = Matrix::initWithArray({{1, 2.5, -3}, {4, 5, 6}}, 2, 3);
    EXPECT_EQ(m->toText(), "1 2.5 -3\n4 5 6\n");
    EXPECT_EQ(m->toText(kComma), "1,2.5,-3\n4,5,6\n");
    EXPECT_EQ(m->toText(kSemicolon), "1;2.5;-3\n4;5;6\n");
    EXPECT_EQ(m->toText(kTab), "1\t2.5\t-3\n4\t5\t6\n");
    EXPECT_EQ(m->toText(delimitedBy(',', 5)), "1,2.5,-3\n4,5,6\n");  // skipRows is for reading
    EXPECT_EQ(m->toText(delimitedBy('|')), "");  // a delimiter that reads nothing back
    // A grid changed through matrix(): missing elements and rows are 0, extra elements unseen.
    GridPtr grid = m->matrix();
    (*grid)[0].resize(1);
    (*grid)[1].push_back(99);
    // matrix() gives access to the matrix's own grid, so the edits show in the text. Row 0 is down
    // to one element and is filled up with zeros to three columns; the 99 is a fourth element and
    // does not appear.
    EXPECT_EQ(m->toText(), "1 0 0\n4 5 6\n");
    // The grid now has one row while the matrix still counts two, so the second line consists of
    // zeros only.
    grid->pop_back();
    EXPECT_EQ(m->toText(), "1 0 0\n0 0 0\n");
    // Shapes without elements.
    EXPECT_EQ(Matrix::init()->toText(), "");
    // Each row ends in a break even when it has no elements, so two rows of no columns give two
    // breaks, while no rows, or a negative count of them, give an empty text.
    EXPECT_EQ(Matrix::initWithValue(1.0, 2, 0)->toText(), "\n\n");
    EXPECT_EQ(Matrix::initWithValue(1.0, 0, 3)->toText(), "");
    EXPECT_EQ(Matrix::initWithValue(1.0, -1, 3)->toText(), "");
}

// Doubles of every kind: the special values, random bit patterns (every exponent, NaN payloads
// and signs), integers about 2^53 and beyond, and powers of two, where the doubles that read back
// lie unevenly around a value.
double richValue(std::mt19937_64& rng, test::SpecialValues& values) {
    switch (rng() % 6) {
        case 5: {
            // A short decimal at any exponent (123e-7, 4e21): where the fixed and the scientific
            // forms tie in length, or an integer's digits end in zeros.
            const std::string text = std::to_string(1 + rng() % 99999) + "e" +
                                     std::to_string(static_cast<int>(rng() % 60) - 30);
            // x is set only if the text parses. The integer lies between 1 and 99999 and the
            // exponent between -30 and 29, so the value is far from overflow and underflow.
            double x = 0;
            std::from_chars(text.data(), text.data() + text.size(), x);
            return rng() % 2 ? x : -x;
        }
        case 0:
            return values();
        case 1:
            // Every bit pattern is as likely as any other, so the exponents are spread evenly over
            // their whole range; about one in 2048 is an infinity or a NaN.
            return std::bit_cast<double>(rng());
        case 2: {
            // Shifting right by 11 leaves 53 bits, which a double holds exactly, and multiplying
            // by a power of two from 2^0 to 2^39 keeps the result an exact integer.
            const double big =
                std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 40));
            return rng() % 2 ? big : -big;
        }
        case 3:
            // The exponent runs from -1074, the smallest subnormal, to 1025; the two values above
            // 1023 overflow to infinity, which the writer must handle as well.
            return std::ldexp(1.0, static_cast<int>(rng() % 2100) - 1074);
        default:
            // Steps to the neighbouring double above or below a power of two. The gap below is
            // half the one above for normal numbers, so both sides of the uneven interval are
            // tried.
            return std::nextafter(std::ldexp(1.0, static_cast<int>(rng() % 2090) - 1070),
                                  rng() % 2 ? kInf : 0.0);
    }
}

TEST(ToTextOracle, AgreesWithThePlainWriterBitForBit) {
    std::mt19937_64 rng(42);
    test::SpecialValues values(43);
    for (int round = 0; round < 50000; ++round) {
        const double x = richValue(rng, values);
        std::string got;
        // The function appends, so got has to start out empty for the comparison to see this value
        // alone.
        text::appendValueText(got, x);
        ASSERT_EQ(got, oracle::valueText(x)) << std::hex << std::bit_cast<uint64_t>(x);
    }
}

Grid richGrid(std::mt19937_64& rng, test::SpecialValues& values, std::size_t rows,
              std::size_t columns) {
    Grid grid(rows, Row(columns));
    for (Row& row : grid)
        for (double& x : row)
            x = richValue(rng, values);
    return grid;
}

TEST(RoundTrip, EveryDelimiterReadsBackTheSameBits) {
    std::mt19937_64 rng(7);
    test::SpecialValues values(8);
    for (int round = 0; round < 400; ++round) {
        // Both counts are at least 1: a text without data reads back as Kind::empty and not as a
        // matrix, so shapes without elements cannot make the round trip.
        const std::size_t rows = 1 + rng() % 8;
        const std::size_t columns = 1 + rng() % 8;
        const Grid grid = richGrid(rng, values, rows, columns);
        const MatrixPtr m =
            Matrix::initWithArray(grid, static_cast<int32_t>(rows), static_cast<int32_t>(columns));
        for (const Format& format : kEveryFormat) {
            const std::string written = m->toText(format);
            Matrix::TextError error;
            const MatrixPtr back = Matrix::readTextFromString(written, format, &error);
            ASSERT_TRUE(back) << describe(error) << "\n" << written;
            EXPECT_EQ(back->rows(), m->rows());
            EXPECT_EQ(back->columns(), m->columns());
            // Negative zeros must keep their sign. NaNs match whatever their sign and payload,
            // since the text writes all of them as "nan".
            ASSERT_TRUE(sameValues(*back->matrix(), grid)) << written;
        }
    }
}

TEST(RoundTrip, WrittenFilesReadBack) {
    std::mt19937_64 rng(9);
    test::SpecialValues values(10);
    char directory[] = "/tmp/velkar_round_trip_XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/m.txt";
    // The path is the same for all four formats, so the first write creates the file and the other
    // three replace one that exists. A file left over from the round before would fail to match
    // the new grid.
    for (const Format& format : kEveryFormat) {
        const Grid grid = richGrid(rng, values, 300, 20);
        const MatrixPtr m = Matrix::initWithArray(grid, 300, 20);
        Matrix::TextError error;
        ASSERT_TRUE(m->writeText(path, format, &error)) << describe(error);
        const MatrixPtr back = Matrix::readText(path, format, &error);
        ASSERT_TRUE(back) << describe(error);
        EXPECT_TRUE(sameValues(*back->matrix(), grid));
    }
    ::unlink(path.c_str());
    ::rmdir(directory);
}

// Which NaN a sum gives where NaNs meet is not fixed (IEEE 754 leaves the sign and payload open),
// and the kernel sets differ there; the text of a product and of a solution, NaN-rich, is the
// same on every set, byte for byte.
TEST(NanText, IsTheSameOnEveryKernelSet) {
    test::SpecialValues rich(31, 0.5);
    // The generator is taken by reference, so its state carries on from one grid to the next. A
    // copy would restart the sequence and make b and rhs begin with the same values as a.
    const auto gridOf = [](std::size_t rows, std::size_t columns, auto&& value) {
        Grid g(rows, Row(columns));
        for (Row& row : g)
            for (double& x : row)
                x = value();
        return g;
    };
    const Grid a = gridOf(40, 300, rich);
    const Grid b = gridOf(300, 30, rich);
    // About 75 of the 2500 elements are drawn from the special values, against half of them in the
    // other grids. The factorisation below must not come out singular, or there would be no
    // solution to compare.
    test::SpecialValues sparse(32, 0.03);
    const std::size_t n = 50;
    const Grid square = gridOf(n, n, sparse);
    const Grid rhs = gridOf(n, 7, rich);

    std::vector<std::string> texts;
    for (const kernels::KernelSet* set : kernels::availableKernelSets()) {
        // The spans only refer to the rows of a and b, which outlive the loop and are the same for
        // every kernel set.
        std::vector<std::span<const double>> aRows(a.begin(), a.end());
        std::vector<std::span<const double>> bRows(b.begin(), b.end());
        Grid c(a.size(), Row(30));
        std::vector<double*> cRows;
        // The row pointers stay valid because c already has its full size; adding or resizing rows
        // after this would leave them dangling.
        for (Row& row : c)
            cRows.push_back(row.data());
        drivers::multiply(*set, aRows, bRows, 30, cRows);

        // The square matrix is laid out row by row with a stride of n. It is rebuilt for each set
        // because the factorisation works on this memory and leaves its factors there for
        // solveLu().
        std::vector<double> lu;
        for (const Row& row : square)
            lu.insert(lu.end(), row.begin(), row.end());
        std::vector<std::size_t> pivots(n);
        ASSERT_FALSE(drivers::factorLu(*set, lu.data(), n, n, pivots.data()).singular);
        std::vector<double> x;
        for (const Row& row : rhs)
            x.insert(x.end(), row.begin(), row.end());
        // Needs the factors and the pivots of the call to factorLu() above. x goes in holding the
        // right-hand sides, 7 to a row, and comes out holding the solution, which is then cut back
        // into rows: row i starts at element i * 7.
        drivers::solveLu(set->elimination, lu.data(), n, n, pivots.data(), x.data(), 7, 7);
        Grid solution(n);
        for (std::size_t i = 0; i < n; ++i)
            solution[i].assign(x.begin() + static_cast<std::ptrdiff_t>(i * 7),
                               x.begin() + static_cast<std::ptrdiff_t>(i * 7 + 7));

        const std::string text = Matrix::initWithArray(c, 40, 30)->toText() +
                                 Matrix::initWithArray(solution, 50, 7)->toText(kComma);
        // Without a NaN in the text the comparison between the sets would prove nothing about
        // NaNs, so their presence is checked first. The next check then shows that no sign got
        // through.
        EXPECT_NE(text.find("nan"), std::string::npos) << set->name;
        EXPECT_EQ(text.find("-nan"), std::string::npos) << set->name;
        texts.push_back(text);
    }
    // The texts were collected in the order of the sets, so the same index names the set that
    // differs. Comparing with EXPECT_TRUE keeps two very long texts out of the failure report;
    // with a single set the loop does nothing.
    for (std::size_t i = 1; i < texts.size(); ++i)
        EXPECT_TRUE(texts[i] == texts[0]) << kernels::availableKernelSets()[i]->name;
}

TEST(ToText, SameTextAtEveryThreadCount) {
    std::mt19937_64 rng(12);
    test::SpecialValues values(13);
    // 2001 rows do not divide evenly by 2 or by 8, so the work cannot be split there into equal
    // blocks of rows. The odd remainder must still come out once and in its place.
    const MatrixPtr m = Matrix::initWithArray(richGrid(rng, values, 2001, 70), 2001, 70);
    const std::string one = m->toText(kComma);
    for (int32_t threads : {2, 3, 8}) {
        Matrix::setThreadCount(threads);
        EXPECT_EQ(m->toText(kComma), one) << threads << " threads";
    }
    // The thread count is set for the whole class and would carry over into the tests that follow.
    // The loop uses EXPECT so that this line is reached after a mismatch too.
    Matrix::setThreadCount(1);
}

// ---------------------------------------------------------------------------------------------
// Writing files

std::string contentsOf(const std::string& path) {
    // A file that cannot be opened gives an empty string, so a comparison with the expected text
    // also fails when the file is missing.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory but . and .., sorted.
std::vector<std::string> namesIn(const std::string& directory) {
    // A directory that cannot be opened gives an empty list, the same as an empty directory.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(directory.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // readdir() returns names in no particular order; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh directory under /tmp, removed with what it holds when the object goes.
class TempDirectory {
public:
    TempDirectory() {
        // mkdtemp() writes the name it chose over the six X characters, so it needs an array it
        // may change and not a string literal.
        char name[] = "/tmp/velkar_write_XXXXXX";
        EXPECT_NE(::mkdtemp(name), nullptr);
        path_ = name;
    }
    // The permissions are restored first because some tests take away the right to write, without
    // which an ordinary user could not delete the entries. unlink() removes files and links but
    // not directories, so a test that made a subdirectory here would leave it behind.
    ~TempDirectory() {
        ::chmod(path_.c_str(), 0700);
        for (const std::string& name : namesIn(path_))
            ::unlink((path_ + "/" + name).c_str());
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // Joins std::string objects, so a NUL inside the name is kept; the test of such a path depends
    // on that.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

mode_t modeOf(const std::string& path) {
    struct stat info {};
    // stat() follows symbolic links, so for a link this gives the permissions of its target. The
    // mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID and
    // sticky.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// One matrix shared by the tests below, so none may change its grid. Its four elements cover an
// integer, a negative zero, an infinity and a fraction; with blanks the text is "1 -0\ninf 0.1\n",
// 13 bytes.
const MatrixPtr& small() {
    static const MatrixPtr m = Matrix::initWithArray({{1, -0.0}, {kInf, 0.1}}, 2, 2);
    return m;
}

TEST(WriteText, WritesANewFileWithTheUsualPermissions) {
    TempDirectory dir;
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        const mode_t saved = ::umask(mask);
        // std::to_string() writes the mask in decimal, so 022 and 077 give m18.csv and m63.csv,
        // the names expected at the end.
        const std::string path = dir / ("m" + std::to_string(mask) + ".csv");
        Matrix::TextError error;
        // Seeded with a kind other than none, so the check below proves that a successful write
        // resets the error.
        error.kind = Kind::empty;
        EXPECT_TRUE(small()->writeText(path, kComma, &error));
        ::umask(saved);
        EXPECT_EQ(error.kind, Kind::none);
        EXPECT_EQ(contentsOf(path), "1,-0\ninf,0.1\n");
        // A new file gets what the mask leaves of 0666: 0644 with 022 and 0600 with 077.
        EXPECT_EQ(modeOf(path), 0666 & ~mask);
    }
    EXPECT_TRUE(small()->writeText(dir / "plain.txt"));
    EXPECT_EQ(contentsOf(dir / "plain.txt"), "1 -0\ninf 0.1\n");
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"m18.csv", "m63.csv", "plain.txt"}));  // no temporaries
}

TEST(WriteText, ReplacesAFileKeepingItsPermissions) {
    TempDirectory dir;
    const std::string path = dir / "m.txt";
    { std::ofstream(path) << "old contents, longer than the new ones\n"; }
    ::chmod(path.c_str(), 0640);
    // Root can give the new file the old one's owner; others keep their own files' owner anyway.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    // A reader that opened the old file keeps reading the old file.
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_TRUE(small()->writeText(path));
    EXPECT_EQ(contentsOf(path), "1 -0\ninf 0.1\n");
    EXPECT_EQ(modeOf(path), 0640u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, root ? 65534u : ::geteuid());
    EXPECT_EQ(info.st_gid, root ? 65534u : ::getegid());
    char buffer[3] = {};
    // Had the old file been cut to nothing and written again in place, the descriptor would see
    // the new text and these three bytes would be "1 -".
    EXPECT_EQ(::read(reader, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "old");
    ::close(reader);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"m.txt"});
}

TEST(WriteText, FollowsASymbolicLink) {
    TempDirectory dir;
    { std::ofstream(dir / "target.txt") << "old\n"; }
    // The target is relative, so it has to be resolved from the directory of the link and not from
    // the one the test runs in.
    ASSERT_EQ(::symlink("target.txt", (dir / "link.txt").c_str()), 0);
    ASSERT_TRUE(small()->writeText(dir / "link.txt"));
    EXPECT_EQ(contentsOf(dir / "target.txt"), "1 -0\ninf 0.1\n");
    struct stat info {};
    // lstat() looks at the link itself; stat() would follow it and see an ordinary file even if
    // the link were still in place.
    ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"link.txt", "target.txt"}));
}

}  // namespace
}  // namespace velkar

// The writer's fchmod, seen from this program, which defines it in libc's place: when asked, the
// state of the file at the moment it is given its final bits.
namespace {
std::atomic<bool> watchFchmod{false};
// Filled by the fchmod() below while watchFchmod is set. Should there be several calls, it holds
// the state before the last one.
struct stat beforeFchmod {};
}  // namespace

// Stands outside the unnamed namespace and has C linkage, since only a symbol that the linker sees
// under the plain name can take the place of libc's.
extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (watchFchmod.load()) ::fstat(fd, &beforeFchmod);
    // Goes to the kernel directly: calling fchmod() here would call this function again without
    // end.
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace velkar {
namespace {

// Until the whole text is in it, the new file is readable by its owner alone, whatever bits it
// gets at the end: another user cannot open it in between.
TEST(WriteText, KeepsTheNewFilePrivateUntilItHoldsTheWholeText) {
    TempDirectory dir;
    const std::string existing = dir / "shared.txt";
    { std::ofstream(existing) << "old\n"; }
    ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
    // With no mask at all, the 0600 seen during the write can come only from the mode the writer
    // asks for, and the new file must end with the full 0666.
    const mode_t saved = ::umask(0);
    for (const std::string& path : {existing, dir / "new.txt"}) {
        // Cleared for each path so that the checks below cannot pass on the state recorded for the
        // one before. If fchmod() is not called at all, the mode stays 0 and differs from 0600.
        beforeFchmod = {};
        watchFchmod = true;
        ASSERT_TRUE(small()->writeText(path)) << path;
        watchFchmod = false;
        EXPECT_EQ(beforeFchmod.st_mode & 07777, 0600u) << path;
        // The size is taken before the final permissions are given, so it must already be that of
        // the whole text.
        EXPECT_EQ(beforeFchmod.st_size, static_cast<off_t>(small()->toText().size())) << path;
    }
    ::umask(saved);
    EXPECT_EQ(modeOf(existing), 0644u);
    EXPECT_EQ(modeOf(dir / "new.txt"), 0666u);
}

// A link that dangles is kept and its target made, as the shell's > makes it, through a chain of
// links too; a loop of links, or a link into a directory that does not exist, fails and leaves
// every link as it was.
TEST(WriteText, CreatesTheTargetOfADanglingLinkAndRefusesALoop) {
    TempDirectory dir;
    // The mask of 027 leaves 0640 of 0666, which is the mode expected of the three targets once
    // they are made.
    const mode_t saved = ::umask(027);
    ASSERT_EQ(::symlink("made.txt", (dir / "dangling.txt").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "absolute.txt").c_str(), (dir / "to_absolute.txt").c_str()), 0);
    // first.txt leads to second.txt, which leads to chained.txt, a file that does not exist.
    // Following only one link would put a file in place of second.txt, which must still be a link
    // at the end.
    ASSERT_EQ(::symlink("chained.txt", (dir / "second.txt").c_str()), 0);
    ASSERT_EQ(::symlink("second.txt", (dir / "first.txt").c_str()), 0);
    for (const char* link : {"dangling.txt", "to_absolute.txt", "first.txt"}) {
        Matrix::TextError error;
        EXPECT_TRUE(small()->writeText(dir / link, kBlanks, &error))
            << link << ": " << error.message;
    }
    ::umask(saved);
    for (const char* made : {"made.txt", "absolute.txt", "chained.txt"}) {
        EXPECT_EQ(contentsOf(dir / made), "1 -0\ninf 0.1\n") << made;
        EXPECT_EQ(modeOf(dir / made), 0640u) << made;
    }

    ASSERT_EQ(::symlink("loop_b", (dir / "loop_a").c_str()), 0);
    ASSERT_EQ(::symlink("loop_a", (dir / "loop_b").c_str()), 0);
    ASSERT_EQ(::symlink("self", (dir / "self").c_str()), 0);
    ASSERT_EQ(::symlink("missing/x.txt", (dir / "into_missing").c_str()), 0);
    // A loop of two and a link to itself both give ELOOP. The last link is sound, but the
    // directory it leads into is missing, so the target cannot be made.
    const std::pair<const char*, int> failures[] = {
        {"loop_a", ELOOP}, {"self", ELOOP}, {"into_missing", ENOENT}};
    for (const auto& [link, errorNumber] : failures) {
        Matrix::TextError error;
        EXPECT_FALSE(small()->writeText(dir / link, kBlanks, &error)) << link;
        EXPECT_EQ(error.kind, Kind::cannotWrite) << link;
        EXPECT_EQ(error.message, message(errorNumber)) << link;
    }
    for (const char* link : {"dangling.txt", "to_absolute.txt", "first.txt", "second.txt", "loop_a",
                             "loop_b", "self", "into_missing"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((dir / link).c_str(), &info), 0) << link;
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    }
    EXPECT_EQ(namesIn(dir.path()).size(), 11u);  // the eight links and three files: no temporary
}

// A file the caller may not write is refused in a directory that would let it be replaced, as the
// shell's > refuses it (run as another user when the test runs as root, who may write anything).
TEST(WriteText, RefusesAFileTheCallerMayNotWrite) {
    TempDirectory dir;
    // Open to everyone, so that the child can add and rename files here after it has given up
    // root. The refusal must then come from the permissions of the file itself.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir / "read_only.txt";
    { std::ofstream(path) << "old\n"; }
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to be given up before the user, because a process that is no longer root
        // may not change its group. The exit codes tell the cases apart: 0 refused with EACCES, 1
        // written, 2 another error, 3 root could not be given up. Leaving through _exit() runs no
        // destructors, so the child does not delete the directory the parent still uses.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        Matrix::TextError error;
        const bool written = small()->writeText(path, kBlanks, &error);
        ::_exit(written ? 1 : error.message == message(EACCES) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(contentsOf(path), "old\n");
    EXPECT_EQ(modeOf(path), 0444u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"read_only.txt"});
}

// The path gets a new file; another hard link to the old one keeps the old contents.
TEST(WriteText, GivesAHardLinkedPathANewFile) {
    TempDirectory dir;
    { std::ofstream(dir / "a.txt") << "old\n"; }
    // Both names now lead to the same file, so a write in place through a.txt would show in b.txt
    // as well.
    ASSERT_EQ(::link((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), 0);
    ASSERT_TRUE(small()->writeText(dir / "a.txt"));
    EXPECT_EQ(contentsOf(dir / "a.txt"), "1 -0\ninf 0.1\n");
    EXPECT_EQ(contentsOf(dir / "b.txt"), "old\n");
}

TEST(WriteText, ReportsWhyItCannotWrite) {
    TempDirectory dir;
    { std::ofstream(dir / "old.txt") << "old\n"; }
    struct Case {
        std::string path;
        Format format;
        Kind kind;
        std::string message;
    };
    // In the path old.txt/m.txt an ordinary file stands where a directory is needed, which gives
    // ENOTDIR. The bad delimiter is tried on a file that exists and on one that does not, so the
    // checks after the loop show that it neither damages the first nor creates the second.
    const Case cases[] = {
        {"", kBlanks, Kind::cannotWrite, "the path is empty"},
        {dir / std::string("a\0b", 3), kBlanks, Kind::cannotWrite,
         "the path holds a NUL character"},
        {dir.path(), kBlanks, Kind::cannotWrite, message(EISDIR)},
        {dir / "missing/m.txt", kBlanks, Kind::cannotWrite, message(ENOENT)},
        {dir / "old.txt/m.txt", kBlanks, Kind::cannotWrite, message(ENOTDIR)},
        {dir / "old.txt", delimitedBy('|'), Kind::badFormat,
         "the delimiter is not ',', ';', tab or none"},
        {dir / "new.txt", delimitedBy('x'), Kind::badFormat,
         "the delimiter is not ',', ';', tab or none"},
        // A device is written in place; this one is always full.
        {"/dev/full", kBlanks, Kind::cannotWrite, message(ENOSPC)},
    };
    for (const Case& c : cases) {
        Matrix::TextError error;
        EXPECT_FALSE(small()->writeText(c.path, c.format, &error)) << c.path;
        EXPECT_EQ(error.kind, c.kind) << c.path;
        EXPECT_EQ(error.message, c.message) << c.path;
        // The same call without a place for the error must fail in the same way and not write
        // through a null pointer.
        EXPECT_FALSE(small()->writeText(c.path, c.format)) << c.path;
    }
    EXPECT_EQ(contentsOf(dir / "old.txt"), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"old.txt"});
    EXPECT_TRUE(small()->writeText("/dev/null"));
}

TEST(WriteText, WritesAPipeInPlace) {
    TempDirectory dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Matrix::TextError error;
    // An ordinary open for writing blocks until a reader comes, which would hang the test. ENXIO
    // is what an open with O_NONBLOCK gives when there is none.
    EXPECT_FALSE(small()->writeText(fifo, kBlanks, &error));  // nobody reads it: no waiting
    EXPECT_EQ(error.message, message(ENXIO));
    // The reading end must be open before the next write. O_NONBLOCK lets this open return at once
    // although no writer is there yet.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(small()->writeText(fifo, kBlanks, &error)) << describe(error);
    char buffer[64];
    // The 13 bytes fit into the pipe's buffer, so the writer could finish before anything was
    // read, and one read fetches them all.
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    // A failed read gives -1, which would turn into a huge length when cast; it is raised to 0 so
    // that the comparison fails with an empty string.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              "1 -0\ninf 0.1\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"fifo"});
}

// Runs body in a child process: its exit code (77 when the child could not set up what the
// test needs) and the message it left.
struct ChildOutcome {
    // Stays -1 when the pipe or the process could not be made, or when the child was ended by a
    // signal instead of exiting.
    int code = -1;
    std::string message;
};

// body runs in a copy of this process, so failed expectations in there would not reach the
// parent's test report. It returns a code and puts what went wrong into the string, which travels
// back through the pipe.
ChildOutcome inChild(const std::function<int(std::string&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string message;
        const int code = body(message);
        [[maybe_unused]] const ssize_t n = ::write(fds[1], message.data(), message.size());
        ::_exit(code);
    }
    ::close(fds[1]);
    ChildOutcome out;
    char buffer[512];
    ssize_t n;
    // The pipe is emptied before the child is waited for: a child blocked on a full pipe would not
    // exit, and each would wait for the other. The loop ends because the parent has closed its own
    // writing end, so the child's exit closes the last one.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.message.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // If fork() failed, pid is -1, and waitpid() would take that to mean any child at all.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        out.code = WEXITSTATUS(status);
    return out;
}

// In a child: mounts of its own (in a user namespace of its own when not root), so that a small
// file system can be mounted for it alone and goes with it.
bool privateMounts() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
        // The ids are read before the new namespace is entered. Inside it they are unmapped until
        // the files below are written, and geteuid() would no longer give the real one.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        const auto put = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            // The text waits in the stream's buffer until the file is closed, so only after that
            // does fail() tell whether the kernel accepted it.
            out.close();
            return !out.fail();
        };
        // The order matters: a process without privileges may write gid_map only after setgroups
        // has been denied. A line such as "0 1000 1" maps user 0 inside to user 1000 outside for a
        // range of one id, which gives the child the rights to mount.
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Mounts are often shared between namespaces; marking the whole tree private keeps what the
    // child mounts from appearing in the parent's view.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Writes a larger matrix over old.txt in directory, which must fail with the system's message for
// errorNumber and leave old.txt as it was and nothing else behind; "" when it does.
std::string failedWriteProblems(const std::string& directory, int errorNumber) {
    // The names and the old contents are recorded first, so files a test has put there itself,
    // such as the one that fills the disk, are not counted as left behind.
    const std::vector<std::string> before = namesIn(directory);
    const std::string old = contentsOf(directory + "/old.txt");
    // Each 0.1 takes four bytes with the comma or break after it, so the text is 300 * 300 * 4 =
    // 360000 bytes long.
    const MatrixPtr big = Matrix::initWithValue(0.1, 300, 300);
    std::string problems;
    // Both cases are tried: replacing a file that exists and creating one that does not.
    for (const std::string& name : {std::string("old.txt"), std::string("new.txt")}) {
        Matrix::TextError error;
        if (big->writeText(directory + "/" + name, kComma, &error))
            problems += "the write of " + name + " succeeded; ";
        else if (error.kind != Kind::cannotWrite || error.message != message(errorNumber))
            problems += name + ": " + describe(error) + "; ";
    }
    if (contentsOf(directory + "/old.txt") != old) problems += "old.txt changed; ";
    if (namesIn(directory) != before) problems += "the directory's names changed; ";
    return problems;
}

void expectChildPassed(const ChildOutcome& outcome) {
    // Skipping returns from this helper only, so the statements after it in the calling test still
    // run and must hold even when the child could not do its part.
    if (outcome.code == 77) GTEST_SKIP() << outcome.message;
    EXPECT_EQ(outcome.code, 0) << outcome.message;
}

TEST(WriteText, IntoADirectoryWithoutPermission) {
    TempDirectory dir;
    { std::ofstream(dir / "old.txt") << "old\n"; }
    ::chmod(dir.path().c_str(), 0555);
    expectChildPassed(inChild([&](std::string& problems) {
        // Root passes every permission check: the child writes as nobody.
        if (::geteuid() == 0 &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            problems = "cannot become nobody";
            return 77;
        }
        // For an ordinary user old.txt is the caller's own file and only the directory refuses.
        // EACCES is still expected, since replacing a file means making a new one beside it.
        problems = failedWriteProblems(dir.path(), EACCES);
        return problems.empty() ? 0 : 1;
    }));
    EXPECT_EQ(contentsOf(dir / "old.txt"), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"old.txt"});
}

TEST(ReadText, ReportsAFileWithoutPermission) {
    TempDirectory dir;
    { std::ofstream(dir / "secret.csv") << "1,2\n"; }
    ::chmod(dir.path().c_str(), 0755);  // the directory open to all, the file to nobody
    ::chmod((dir / "secret.csv").c_str(), 0);
    expectChildPassed(inChild([&](std::string& problems) {
        // Root reads every file: the child reads as nobody.
        if (::geteuid() == 0 &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            problems = "cannot become nobody";
            return 77;
        }
        Matrix::TextError error;
        // Both ways of reading are tried, and their problems are gathered in one string, so a
        // single run shows whether the reader, the loader or both gave the wrong reason.
        if (Matrix::readText(dir / "secret.csv", kComma, &error) ||
            error.kind != Kind::cannotOpen || error.message != message(EACCES))
            problems += "readText: " + describe(error) + "; ";
        Matrix::LoadReport report;
        if (Matrix::initWithContentsFromFile(dir / "secret.csv", report) ||
            report.error.kind != Kind::cannotOpen || report.error.message != message(EACCES))
            problems += "the loader: " + describe(report.error);
        return problems.empty() ? 0 : 1;
    }));
}

TEST(WriteText, OnAFullFileSystem) {
    TempDirectory dir;
    expectChildPassed(inChild([&](std::string& problems) {
        // The small file system covers the directory for the child alone. Its 64 KiB have to be
        // set up before any file is written, because whatever was there before would be hidden.
        if (!privateMounts() ||
            ::mount("velkar", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0) {
            problems = "cannot mount a small file system: " + message(errno);
            return 77;
        }
        // A text larger than the file system leaves nothing.
        const std::vector<std::string> empty;
        Matrix::TextError error;
        // The text has 360000 bytes and the file system holds 65536. The directory must be empty
        // afterwards: a partial file left here would also take the space needed by the next write.
        if (Matrix::initWithValue(0.1, 300, 300)->writeText(dir / "huge.txt", kBlanks, &error) ||
            error.message != message(ENOSPC) || namesIn(dir.path()) != empty) {
            problems = "a write larger than the file system: " + describe(error);
            return 1;
        }
        // old.txt has to be written while there is still room, since the filler takes the rest and
        // the later checks need a file that could be damaged.
        if (!small()->writeText(dir / "old.txt")) {
            problems = "the first write failed";
            return 1;
        }
        // Fill what is left.
        const int filler = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        const std::string block(4096, 'f');
        // A block that fits only in part still returns a positive count, so the loop goes on until
        // a write stores nothing at all.
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
        problems = failedWriteProblems(dir.path(), ENOSPC);
        return problems.empty() ? 0 : 1;
    }));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});  // the mount went with the child
}

TEST(WriteText, OnAReadOnlyFileSystem) {
    TempDirectory dir;
    expectChildPassed(inChild([&](std::string& problems) {
        if (!privateMounts() ||
            ::mount("velkar", dir.path().c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0) {
            problems = "cannot mount a small file system: " + message(errno);
            return 77;
        }
        // Written while the file system still accepts it, so that there is an old file to protect
        // once it has been made read-only.
        if (!small()->writeText(dir / "old.txt")) {
            problems = "the first write failed";
            return 1;
        }
        if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            problems = "cannot make it read-only: " + message(errno);
            return 77;
        }
        // The file system was given 1 MiB and the text needs 360000 bytes, so lack of space cannot
        // be the reason for the failure.
        problems = failedWriteProblems(dir.path(), EROFS);
        return problems.empty() ? 0 : 1;
    }));
}

}  // namespace
}  // namespace velkar
