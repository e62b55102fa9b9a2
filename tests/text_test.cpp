// Loading matrices from text and printing them: number conversion, line and token rules, the
// block reader, the loader's report, and the printed entries.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Velkar/Velkar.h"
#include "Velkar/text/number.h"
#include "Velkar/text/printer.h"
#include "Velkar/text/reader.h"
#include "oracle/text.h"
#include "random_text.h"
#include "test_util.h"

namespace velkar {
namespace {

using test::sameBits;
using test::sameGrid;
using test::sameMatrix;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Negating it flips only the sign bit, so kNaN and -kNaN are two distinct bit patterns. The number
// table lists "nan" and "-nan" with different expected values, while the printing table expects
// the same text, "nan", for both.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string dataPath(const char* name) {
    // Adds the slash itself, so VELKAR_TEST_DATA is a directory without a trailing one. The same
    // macro on its own also serves as the path of a directory in the tests of failing loads.
    return std::string(VELKAR_TEST_DATA) + "/" + name;
}

using test::TempFile;

// ---------------------------------------------------------------------------------------------
// Number conversion

struct NumberCase {
    std::string token;
    double expected;
};

// GoogleTest prints a parameter through this operator when a case fails. The quotes keep an empty
// token, or one that ends in a blank, visible.
std::ostream& operator<<(std::ostream& os, const NumberCase& c) {
    return os << '"' << c.token << '"';
}

// Parameterized tests run under the suite name Table/LeadingNumber, so the plain
// TEST(LeadingNumber, ...) cases below can share the name without GoogleTest seeing two different
// fixtures in one suite.
class LeadingNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(LeadingNumber, ConvertsToExpectedBits) {
    const auto& c = GetParam();
    // The token is passed as a half-open range, so nothing depends on a terminating NUL, and the
    // empty token is simply begin equal to end.
    const double got = text::parseLeadingNumber(c.token.data(), c.token.data() + c.token.size());
    // A failure shows both values as hexadecimal bit patterns, because default decimal output
    // keeps six digits and would print neighbouring doubles alike.
    EXPECT_TRUE(sameBits(got, c.expected)) << std::hex << std::bit_cast<uint64_t>(got) << " vs "
                                           << std::bit_cast<uint64_t>(c.expected);
}

const double kMinSubnormal = std::numeric_limits<double>::denorm_min();
const double kMax = std::numeric_limits<double>::max();

// Two rows show ties to even: 9007199254740993 is 2^53+1, halfway between 2^53 and 2^53+2, and
// goes down to 2^53, while 9007199254740995 goes up to 2^53+4. The rows with 400 zeros pair a huge
// digit count with an opposing exponent: a 1 in the 401st decimal place times 1e400 is 0.1, so a
// reader must not give up on the digits before it has seen the exponent.
INSTANTIATE_TEST_SUITE_P(
    Table, LeadingNumber,
    ::testing::Values(
        // The plain forms, and the rest of a token ignored.
        NumberCase{"12", 12.0}, NumberCase{"-3.25", -3.25}, NumberCase{"1e3", 1000.0},
        NumberCase{"1E-2", 0.01}, NumberCase{"12abc", 12.0}, NumberCase{"2,5", 2.0},
        NumberCase{"000001", 1.0}, NumberCase{"1.5.5", 1.5}, NumberCase{"3-4", 3.0},
        // No number at all.
        NumberCase{"", 0.0}, NumberCase{"x", 0.0}, NumberCase{".", 0.0}, NumberCase{"-.", 0.0},
        NumberCase{"+", 0.0}, NumberCase{"-", 0.0}, NumberCase{"e5", 0.0}, NumberCase{".e5", 0.0},
        NumberCase{"in", 0.0}, NumberCase{"na", 0.0}, NumberCase{"-x", 0.0},
        // Signs: a plus sign is taken once, and never before a minus sign.
        NumberCase{"+5", 5.0}, NumberCase{"+-5", 0.0}, NumberCase{"++5", 0.0},
        NumberCase{"-+5", 0.0}, NumberCase{"--5", 0.0}, NumberCase{"-0", -0.0},
        NumberCase{"+0", 0.0}, NumberCase{"-0.0e10", -0.0},
        // Points and exponents without digits.
        NumberCase{".5", 0.5}, NumberCase{"5.", 5.0}, NumberCase{"-.5e1", -5.0},
        NumberCase{"1e", 1.0}, NumberCase{"1e+", 1.0}, NumberCase{"1e-", 1.0},
        NumberCase{"1.e2", 100.0}, NumberCase{"1ee2", 1.0},
        // Hexadecimal reads its leading zero.
        NumberCase{"0x10", 0.0}, NumberCase{"-0x10", -0.0}, NumberCase{"0X1p3", 0.0},
        NumberCase{"10x", 10.0},
        // The words for infinity and NaN, in any case, with a sign.
        NumberCase{"inf", kInf}, NumberCase{"-Infinity", -kInf}, NumberCase{"+INF", kInf},
        NumberCase{"infinit", kInf}, NumberCase{"nan", kNaN}, NumberCase{"-nan", -kNaN},
        NumberCase{"+NaN", kNaN}, NumberCase{"nan(123)", kNaN},
        // Rounding: nearest, ties to even, at every scale.
        NumberCase{"0.1", 0.1}, NumberCase{"9007199254740993", 9007199254740992.0},
        NumberCase{"9007199254740995", 9007199254740996.0}, NumberCase{"1e23", 1e23},
        NumberCase{"2.2250738585072011e-308", 2.225073858507201e-308}, NumberCase{"1e-320", 1e-320},
        NumberCase{"4.9e-324", kMinSubnormal}, NumberCase{"2.4703282292062328e-324", kMinSubnormal},
        NumberCase{"1.7976931348623158e308", kMax},
        // Out of range: infinity of its sign when too large, a zero of its sign when too small.
        NumberCase{"1.7976931348623159e308", kInf}, NumberCase{"1e999", kInf},
        NumberCase{"-1e999", -kInf}, NumberCase{"+1e999", kInf}, NumberCase{"1e-999", 0.0},
        NumberCase{"-1e-999", -0.0}, NumberCase{"2.4703282292062327e-324", 0.0},
        NumberCase{"-2e-324", -0.0}, NumberCase{"1e99999999999999999999999", kInf},
        NumberCase{"-1e-99999999999999999999999", -0.0}, NumberCase{"0e999999", 0.0},
        NumberCase{"1" + std::string(400, '0'), kInf},
        NumberCase{"0." + std::string(400, '0') + "1", 0.0},
        NumberCase{"0." + std::string(400, '0') + "1e400", 0.1},
        NumberCase{"1" + std::string(400, '0') + "e-500", 1e-100},
        NumberCase{"0.000" + std::string(400, '9') + "e-330", 0.0},
        NumberCase{"9." + std::string(400, '9') + "e308", kInf}));

// The end pointer marks the first character that is not part of the number. In "+1.5e3x 7" the
// sign, digits, point and exponent take six characters, so it stops at the x.
TEST(LeadingNumber, ReportsWhereTheNumberEnds) {
    const std::string text = "+1.5e3x 7";
    const char* end = nullptr;
    EXPECT_EQ(text::parseLeadingNumber(text.data(), text.data() + text.size(), &end), 1500.0);
    EXPECT_EQ(end - text.data(), 6);
    const std::string none = "+-1";
    // When no number is found, end is set back to the start of the token. It still points into the
    // other string from the call above, so a function that left it untouched would fail here.
    text::parseLeadingNumber(none.data(), none.data() + none.size(), &end);
    EXPECT_EQ(end, none.data());
}

TEST(LeadingNumber, IgnoresTheLocale) {
    // A locale whose decimal separator is a comma must not change the reading.
    const char* previous = ::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because the string setlocale returns may be overwritten by the next
    // setlocale call, and two of those follow before it is used to restore the locale.
    const std::string saved = previous ? previous : "C";
    // The second locale is tried only if the first is not installed. If both fail the locale stays
    // as it was, the checks below still run, and the test then counts as skipped.
    const bool changed = ::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr ||
                         ::setlocale(LC_NUMERIC, "fr_FR.UTF-8") != nullptr;
    const std::string a = "2.5", b = "2,5";
    // EXPECT rather than ASSERT: an ASSERT that failed would return at once and leave the changed
    // locale in force for the tests that run afterwards.
    EXPECT_EQ(text::parseLeadingNumber(a.data(), a.data() + a.size()), 2.5);
    // The comma ends the number even where the locale calls it the decimal separator, so "2,5" is
    // 2 and not 2.5.
    EXPECT_EQ(text::parseLeadingNumber(b.data(), b.data() + b.size()), 2.0);
    ::setlocale(LC_NUMERIC, saved.c_str());
    if (!changed) GTEST_SKIP() << "no comma locale installed";
}

// ---------------------------------------------------------------------------------------------
// Lines and tokens

struct TextCase {
    // Becomes part of the test's name through the lambda at the end of the table, so it may hold
    // only letters, digits and underscores and must be unique there.
    const char* name;
    // A std::string, so that the text can hold a NUL. The nul_character case passes the length 4
    // explicitly, since building it from the bare literal would stop after the "1".
    std::string text;
    // One inner list per line of the text, each as long as that line's token count. The lists may
    // differ in length, because parsing pads or cuts no row.
    Grid expected;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) {
    return os << c.name;
}

class TextRules : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextRules, CutsLinesAndTokens) {
    const auto& c = GetParam();
    const auto grid = text::parseMatrixText(c.text);
    ASSERT_TRUE(grid.has_value());
    EXPECT_TRUE(sameGrid(*grid, c.expected));
}

// Every separator cuts, so n separators give n+1 tokens, and an empty token reads as 0: "1  2" is
// "1", "", "2" and gives {1, 0, 2}. Line breaks work alike, which is why CR LF leaves a row {0}
// between its two characters. Some literals are split in two because a hexadecimal escape takes in
// every hex digit after it: "\x8B" directly followed by "1" would become one escape.
INSTANTIATE_TEST_SUITE_P(
    Table, TextRules,
    ::testing::Values(
        TextCase{"two_lines", "1 2\n3 4", {{1, 2}, {3, 4}}},
        TextCase{"final_line_break", "1 2\n3 4\n", {{1, 2}, {3, 4}, {0}}},
        TextCase{"crlf", "1 2\r\n3 4", {{1, 2}, {0}, {3, 4}}}, TextCase{"empty", "", {{0}}},
        TextCase{"only_line_break", "\n", {{0}, {0}}},
        TextCase{"leading_line_break", "\n5", {{0}, {5}}},
        TextCase{"double_blank", "1  2", {{1, 0, 2}}},
        TextCase{"leading_blank", " 1 2", {{0, 1, 2}}},
        TextCase{"trailing_blank", "1 2 ", {{1, 2, 0}}},
        TextCase{"tabs", "1\t2\t\t3", {{1, 2, 0, 3}}},
        TextCase{"ragged", "5\n1 2 3", {{5}, {1, 2, 3}}},
        TextCase{"every_ascii_line_break", "1\n2\v3\f4\r5", {{1}, {2}, {3}, {4}, {5}}},
        TextCase{"next_line", "1\xC2\x85-2", {{1}, {-2}}},
        TextCase{"line_and_paragraph_separators",
                 "1\xE2\x80\xA8 2\xE2\x80\xA9 3",
                 {{1}, {0, 2}, {0, 3}}},
        TextCase{"no_break_space", "1\xC2\xA0 2", {{1, 0, 2}}},
        TextCase{"ogham_space", "1\xE1\x9A\x80 2", {{1, 0, 2}}},
        TextCase{"en_quad_to_hair_space",
                 "1\xE2\x80\x80 2\xE2\x80\x85 3\xE2\x80\x8A 4",
                 {{1, 0, 2, 0, 3, 0, 4}}},
        TextCase{"narrow_medium_ideographic",
                 "1\xE2\x80\xAF 2\xE2\x81\x9F 3\xE3\x80\x80 4",
                 {{1, 0, 2, 0, 3, 0, 4}}},
        // Characters that look like blanks but are not space separators join their token.
        TextCase{"not_separators",
                 "1\xE2\x80\x8B 2\xE2\x81\xA0 3\xE1\xA0\x8E 4\xEF\xBB\xBF 5",
                 {{1, 2, 3, 4, 5}}},
        TextCase{"zero_width_space_first",
                 "\xE2\x80\x8B"
                 "1 2",
                 {{0, 2}}},
        TextCase{"byte_order_mark",
                 "\xEF\xBB\xBF"
                 "7 8",
                 {{7, 8}}},
        TextCase{"byte_order_mark_alone", "\xEF\xBB\xBF", {{0}}},
        TextCase{"byte_order_mark_later",
                 "1 \xEF\xBB\xBF"
                 "2",
                 {{1, 0}}},
        TextCase{"two_byte_order_marks",
                 "\xEF\xBB\xBF\xEF\xBB\xBF"
                 "3",
                 {{0}}},
        TextCase{"non_ascii_rest", "3\xC3\xA9 4\xF0\x9F\x98\x80 \xF0\x9F\x98\x80", {{3, 4, 0}}},
        TextCase{"nul_character", std::string("1\0 2", 4), {{1, 2}}},
        TextCase{"printed_row_reads_back",
                 "1 0.5 -0 1e+20 inf -inf nan \n",
                 {{1, 0.5, -0.0, 1e20, kInf, -kInf, kNaN, 0}, {0}}}),
    [](const auto& info) { return info.param.name; });

// Each parameter is text that must be refused as a whole. The table is shared with the test
// further down that checks where the report places the fault.
class InvalidText : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidText, GivesNoGrid) {
    EXPECT_FALSE(text::parseMatrixText(GetParam()).has_value());
}

// The strings cover the ways UTF-8 can be malformed: continuation bytes without a lead, overlong
// forms, surrogates, values above U+10FFFF, bytes that never occur, and sequences cut short by the
// end of the text or by a blank. The last one puts the fault on the third line, behind valid rows.
INSTANTIATE_TEST_SUITE_P(Table, InvalidText,
                         ::testing::Values("\x80", "1 \xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80",
                                           "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
                                           "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",
                                           "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xFE",
                                           "1 2\xE2\x80", "\xE2\x80 1", "\xC2", "\xC2 1",
                                           "\xF0\x9F\x98", "\xF0\x9F\x98 ", "\xE2\x28\xA1",
                                           "1\n2\n\xC3\x28"));

// The limit is inclusive and applies to lines and to the first line's tokens separately. "1\n2\n"
// is refused at a limit of 2 because its final line break opens a third, empty line.
TEST(TextRules, RefusesCountsBeyondTheLimit) {
    EXPECT_TRUE(text::parseMatrixText("1\n2", 2).has_value());
    EXPECT_FALSE(text::parseMatrixText("1\n2\n3", 2).has_value());
    EXPECT_FALSE(text::parseMatrixText("1\n2\n", 2).has_value());
    EXPECT_TRUE(text::parseMatrixText("1 2", 2).has_value());
    EXPECT_FALSE(text::parseMatrixText("1 2 3", 2).has_value());
    // Only the first line's token count becomes a count; later rows may be longer.
    EXPECT_TRUE(text::parseMatrixText("1 2\n1 2 3 4", 2).has_value());
}

// ---------------------------------------------------------------------------------------------
// Files

struct FileCase {
    const char* file;
    // The shape the matrix reports, which need not match the stored rows: columns is the token
    // count of the first line, so ragged.txt has 1 column although its second row holds three
    // elements.
    int32_t rows, columns;
    Grid expected;
};

std::ostream& operator<<(std::ostream& os, const FileCase& c) {
    return os << c.file;
}

class FixtureFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(FixtureFiles, LoadAsExpected) {
    const auto& c = GetParam();
    EXPECT_TRUE(sameMatrix(Matrix::initWithContentsFromFile(dataPath(c.file)), c.rows, c.columns,
                           c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FixtureFiles,
    ::testing::Values(
        FileCase{"two_by_two.txt", 2, 2, {{1, 2}, {3, 4}}},
        FileCase{"final_line_break.txt", 3, 2, {{1, 2}, {3, 4}, {0}}},
        FileCase{"crlf.txt", 3, 2, {{1, 2}, {0}, {3, 4}}},
        FileCase{"unicode_separators.txt", 4, 1, {{1}, {2, 3, 4}, {0}, {0, 0, 5}}},
        FileCase{"byte_order_mark.txt", 1, 2, {{7, 8}}}, FileCase{"empty.txt", 1, 1, {{0}}},
        FileCase{"ragged.txt", 3, 1, {{5}, {1, 2, 3}, {0}}},
        FileCase{"tokens.txt", 1, 13, {{1, 12, 0, kInf, -kInf, 0, 0.5, 5, 0, 0, -kInf, kNaN, 3}}}));

TEST(LoadFile, RaggedRowReadsAsZeroPastItsEnd) {
    const auto m = Matrix::initWithContentsFromFile(dataPath("ragged.txt"));
    ASSERT_TRUE(m);
    // Row 1 keeps three elements, of which only the first lies within columns().
    EXPECT_EQ(m->getElementAtRow(1, 0), 1.0);
    EXPECT_FALSE(m->getElementAtRow(1, 1));
    // Row 2 holds one element, so it meets the grid limit here.
    EXPECT_EQ(m->getElementAtRow(2, 0), 0.0);
}

TEST(LoadFile, GivesNoMatrixWhenItCannotRead) {
    EXPECT_FALSE(Matrix::initWithContentsFromFile(""));
    EXPECT_FALSE(Matrix::initWithContentsFromFile(dataPath("no_such_file.txt")));
    EXPECT_FALSE(Matrix::initWithContentsFromFile(VELKAR_TEST_DATA));  // a directory
    // This file opens and reads without trouble. It is refused for its content, which the report
    // test below expects as notUtf8.
    EXPECT_FALSE(Matrix::initWithContentsFromFile(dataPath("surrogate.txt")));
    // Opens, but the first read fails.
    EXPECT_FALSE(Matrix::initWithContentsFromFile("/proc/self/mem"));
    // A NUL would cut the path short and name another file.
    EXPECT_FALSE(
        Matrix::initWithContentsFromFile(dataPath("two_by_two.txt") + std::string(1, '\0') + "x"));
}

TEST(LoadFile, GivesNoMatrixWithoutPermission) {
    // Root passes the permission check whatever the mode bits say, so the load would succeed and
    // the expectation below could not hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempFile file("1 2");
    ::chmod(file.path().c_str(), 0);
    EXPECT_FALSE(Matrix::initWithContentsFromFile(file.path()));
}

TEST(LoadFile, RefusesCountsBeyondTheLimit) {
    // Three tokens on the first line and two lines. A limit of 3 admits both counts, 2 is broken
    // by the tokens alone, and 1 by both.
    TempFile file("1 2 3\n4");
    EXPECT_TRUE(text::loadMatrixFile(file.path(), 3).has_value());
    EXPECT_FALSE(text::loadMatrixFile(file.path(), 2).has_value());
    EXPECT_FALSE(text::loadMatrixFile(file.path(), 1).has_value());
}

// Writes text into a pipe from another thread in pieces of the given size and loads the read end.
std::optional<Grid> loadThroughPipe(const std::string& text, std::size_t piece,
                                    Matrix::TextError* error = nullptr) {
    // The limit is written out only because error comes after it in the parameter list; it is the
    // library's own maximum, so pipes are not held to a tighter bound. With the default null error
    // the caller learns only whether a grid came out.
    return test::readThroughPipe(text, piece, [&](const std::string& path) {
        return text::loadMatrixFile(path, text::kMaxTextCount, error);
    });
}

TEST(LoadFile, ReadsPipesToTheEnd) {
    // Pieces of one and two bytes split the byte-order mark, numbers and multi-byte separators.
    const std::string text = "\xEF\xBB\xBF-1.5 2\xE2\x80\xA8 3e2\xC2\xA0x\n4";
    // The line separator ends the first row. The second starts with a blank, giving an empty token
    // and so 0, then 3e2, then the x behind the no-break space, which holds no number. The line
    // feed starts the row {4}.
    const Grid expected = {{-1.5, 2}, {0, 300, 0}, {4}};
    // The text is 21 bytes long, so a piece of 1000 sends it in one write and serves as the
    // unsplit case next to the three small sizes.
    for (std::size_t piece : {1, 2, 3, 1000}) {
        const auto grid = loadThroughPipe(text, piece);
        ASSERT_TRUE(grid.has_value()) << piece;
        EXPECT_TRUE(sameGrid(*grid, expected)) << piece;
    }
    const auto whole = loadThroughPipe("\xEF\xBB", 1);  // a partial mark is invalid text
    EXPECT_FALSE(whole.has_value());
}

TEST(LoadFile, LongTokensCrossReadBlocks) {
    // A token longer than the read block, and a file of no ASCII separator at all.
    std::string text = "1 " + std::string(700000, '7') + "e-699989 2";
    auto grid = loadThroughPipe(text, 65536);
    ASSERT_TRUE(grid.has_value());
    EXPECT_TRUE(sameGrid(*grid, {{1, 77777777777.777777, 2}}));
    std::string nbsp;
    for (int i = 0; i < 200000; ++i)
        nbsp += "8\xC2\xA0";
    // Each of the 200000 rounds adds an 8 and a two-byte no-break space, 600000 bytes in all. The
    // last separator opens one more, empty token, so the row has 200001 elements and the final 8
    // sits at index 199999.
    TempFile file(nbsp);
    grid = text::loadMatrixFile(file.path());
    ASSERT_TRUE(grid.has_value());
    ASSERT_EQ(grid->size(), 1u);
    EXPECT_EQ(grid->front().size(), 200001u);
    EXPECT_EQ(grid->front()[199999], 8.0);
}

// ---------------------------------------------------------------------------------------------
// The library against the plain loader of text_oracle.h

using oracle::parseLeadingNumber;
using oracle::parseMatrixText;

::testing::AssertionResult sameLoad(const std::optional<Grid>& got,
                                    const std::optional<Grid>& expected) {
    // Settles first whether both sides gave a grid, so that the comparison below dereferences them
    // only when both hold one. Two refusals count as agreement.
    if (got.has_value() != expected.has_value())
        return ::testing::AssertionFailure() << (got ? "got a grid" : "got no grid");
    return got ? sameGrid(*got, *expected) : ::testing::AssertionSuccess();
}

TEST(LoaderOracle, AgreesOnRandomTokens) {
    // Short strings over the alphabet of numbers and words, so that signs, points, exponents,
    // hexadecimal prefixes and partial words meet in every order.
    static const char kAlphabet[] = "0123456789000011119999+-..eEeExXpinfINFatyATYn(";
    // The fixed seed, and plain remainders instead of a standard distribution, give the same
    // tokens with every standard library, so a failing round can be repeated.
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200000; ++round) {
        std::string token;
        // Lengths run from 0 to 11, so the empty token takes part. Characters that occur several
        // times in the alphabet are drawn more often.
        const std::size_t length = rng() % 12;
        for (std::size_t i = 0; i < length; ++i)
            token.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
        const double got = text::parseLeadingNumber(token.data(), token.data() + token.size());
        // The oracle works on code points. Widening character by character is exact here because
        // the alphabet is plain ASCII.
        std::u32string wide(token.begin(), token.end());
        ASSERT_TRUE(sameBits(got, oracle::parseLeadingNumber(wide))) << '"' << token << '"';
    }
}

TEST(LoaderOracle, AgreesOnRandomTexts) {
    std::mt19937_64 rng(20261222);
    for (int round = 0; round < 400; ++round) {
        // One round in ten, those numbered 9, 19 and so on, asks for text that must be refused.
        const bool invalid = round % 10 == 9;
        const std::string text = test::randomText(rng, 1 + rng() % 60, invalid);
        const auto expected = oracle::parseMatrixText(text);
        // Checks the generator against the oracle before the library is judged. Without it, a
        // generator that produced only refused text would let both loaders agree on nothing but
        // refusals.
        ASSERT_EQ(expected.has_value(), !invalid);
        ASSERT_TRUE(sameLoad(text::parseMatrixText(text), expected)) << "round " << round;
    }
}

TEST(LoaderOracle, AgreesOnLargeFilesAndPipes) {
    // Larger than several read blocks, so tokens, multi-byte separators and the byte-order mark
    // meet block and pipe boundaries.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 4; ++round) {
        const bool invalid = round == 3;
        const std::string text = test::randomText(rng, 60000, invalid);
        const auto expected = oracle::parseMatrixText(text);
        TempFile file(text);
        ASSERT_TRUE(sameLoad(text::loadMatrixFile(file.path()), expected)) << "round " << round;
        // The piece size grows from 4093 to 4096 bytes over the rounds, so the places where the
        // pipe splits the text shift from round to round.
        ASSERT_TRUE(sameLoad(loadThroughPipe(text, 4093 + round), expected)) << "round " << round;
    }
}

// ---------------------------------------------------------------------------------------------
// The loader's report: the overloads give the loader's matrix, bit for bit, and say why not

std::string describe(const Matrix::TextError& e) {
    std::ostringstream out;
    out << "kind " << static_cast<int>(e.kind) << " \"" << e.message << "\" line " << e.line
        << " column " << e.column << " offset " << e.offset << " text \"" << e.text << "\"";
    return out.str();
}

::testing::AssertionResult sameReport(const Matrix::LoadReport& report, const MatrixPtr& loaded,
                                      const std::string& text) {
    // A loaded matrix must come with an error of kind none and with exactly the ragged rows the
    // oracle derives from the stored grid. A null one takes the second half, where the expected
    // error is worked out from the text alone, so callers pass nullptr to ask for that check.
    if (loaded) {
        if (report.error.kind != Matrix::TextError::Kind::none)
            return ::testing::AssertionFailure() << "a matrix with " << describe(report.error);
        // The report's rows are turned into pairs of line and count, because the oracle returns
        // its list in that form and pairs compare directly.
        std::vector<std::pair<int64_t, int64_t>> ragged;
        for (const auto& row : report.raggedRows)
            ragged.emplace_back(row.line, row.count);
        if (ragged != oracle::raggedRows(*loaded->matrix()))
            return ::testing::AssertionFailure() << "ragged rows differ";
        return ::testing::AssertionSuccess();
    }
    const Matrix::TextError expected = oracle::loaderFailure(text);
    const Matrix::TextError& got = report.error;
    if (!report.raggedRows.empty()) return ::testing::AssertionFailure() << "ragged rows";
    // Place and kind must match exactly, but the message only has to be non-empty. Its wording is
    // checked separately, in SaysWhyAFileGaveNoMatrix.
    if (got.kind != expected.kind || got.line != expected.line || got.column != expected.column ||
        got.offset != expected.offset || got.text != expected.text || got.message.empty())
        return ::testing::AssertionFailure()
               << "got " << describe(got) << "\nexpected " << describe(expected);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameLoadedMatrix(const MatrixPtr& got, const MatrixPtr& loaded) {
    // Where the plain loader gives no matrix the overload must give none either, and returning
    // here keeps the line below from dereferencing a null pointer.
    if (!loaded)
        return got ? ::testing::AssertionFailure() << "a matrix where the loader gives none"
                   : ::testing::AssertionSuccess();
    return sameMatrix(got, loaded->rows(), loaded->columns(), *loaded->matrix());
}

// Both overloads, on the text in memory and in a file, against initWithContentsFromFile(path).
void expectReportedLoad(const std::string& text) {
    TempFile file(text);
    const MatrixPtr loaded = Matrix::initWithContentsFromFile(file.path());
    Matrix::LoadReport report;
    report.raggedRows.push_back({-1, -1});  // replaced, not added to
    const MatrixPtr fromFile = Matrix::initWithContentsFromFile(file.path(), report);
    EXPECT_TRUE(sameLoadedMatrix(fromFile, loaded)) << "from the file";
    EXPECT_TRUE(sameReport(report, loaded, text)) << "from the file";
    // The report still holds the outcome of the file load, so this also checks that the overload
    // for strings replaces what it finds.
    const MatrixPtr fromString = Matrix::initWithContentsFromString(text, report);
    EXPECT_TRUE(sameLoadedMatrix(fromString, loaded)) << "from a string";
    EXPECT_TRUE(sameReport(report, loaded, text)) << "from a string";
}

// Belongs to the same fixture as CutsLinesAndTokens and so runs over the same table: a case added
// there is also checked through a file and a string here.
TEST_P(TextRules, ReportOverloadsGiveTheLoadersMatrix) {
    expectReportedLoad(GetParam().text);
}

TEST_P(InvalidText, ReportSaysWhereTheTextBreaks) {
    expectReportedLoad(GetParam());
}

TEST_P(FixtureFiles, ReportOverloadsGiveTheLoadersMatrix) {
    // Takes the fixture's raw bytes, line breaks included, since the text is written to a
    // temporary file again and also passed as a string.
    std::ifstream in(dataPath(GetParam().file), std::ios::binary);
    expectReportedLoad(std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(LoaderReport, NamesTheRaggedRows) {
    const auto ragged = [](const Matrix::LoadReport& report) {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& row : report.raggedRows)
            out.emplace_back(row.line, row.count);
        return out;
    };
    Matrix::LoadReport report;
    ASSERT_TRUE(Matrix::initWithContentsFromFile(dataPath("ragged.txt"), report));
    EXPECT_EQ(ragged(report), (std::vector<std::pair<int64_t, int64_t>>{{2, 3}}));
    // CR LF is two line breaks to the loader, so it encloses a row of one 0.0.
    ASSERT_TRUE(Matrix::initWithContentsFromString("1 2\n3\n4 5 6\r\n", report));
    EXPECT_EQ(ragged(report),
              (std::vector<std::pair<int64_t, int64_t>>{{2, 1}, {3, 3}, {4, 1}, {5, 1}}));
    ASSERT_TRUE(Matrix::initWithContentsFromFile(dataPath("two_by_two.txt"), report));
    EXPECT_TRUE(report.raggedRows.empty());
}

TEST(LoaderReport, SaysWhyAFileGaveNoMatrix) {
    using Kind = Matrix::TextError::Kind;
    // Expected system messages come from the same error numbers at run time instead of fixed
    // strings, so the test does not depend on the C library's wording.
    const auto system = [](int e) { return std::system_category().message(e); };
    struct Case {
        std::string path;
        Kind kind;
        std::string message;
    };
    // The directory is expected as cannotOpen with EISDIR, although POSIX lets a directory be
    // opened for reading. Moving that check to the first read would change the reported kind.
    const Case cases[] = {
        {"", Kind::cannotOpen, "the path is empty"},
        {dataPath("two_by_two.txt") + std::string(1, '\0') + "x", Kind::cannotOpen,
         "the path holds a NUL character"},
        {dataPath("no_such_file.txt"), Kind::cannotOpen, system(ENOENT)},
        {VELKAR_TEST_DATA, Kind::cannotOpen, system(EISDIR)},
        {"/proc/self/mem", Kind::cannotRead, system(EIO)},
        {dataPath("surrogate.txt"), Kind::notUtf8, "not valid UTF-8"},
    };
    for (const Case& c : cases) {
        Matrix::LoadReport report;
        EXPECT_FALSE(Matrix::initWithContentsFromFile(c.path, report)) << c.path;
        EXPECT_EQ(report.error.kind, c.kind) << c.path;
        EXPECT_EQ(report.error.message, c.message) << c.path;
        EXPECT_FALSE(Matrix::initWithContentsFromFile(c.path)) << c.path;
    }
}

TEST(LoaderReport, SaysWhichCountIsTooLarge) {
    Matrix::TextError error;
    EXPECT_FALSE(text::parseMatrixText("1\n2\n3", 2, &error));
    EXPECT_EQ(error.kind, Matrix::TextError::Kind::tooLarge);
    EXPECT_EQ(error.line, 3);
    EXPECT_FALSE(text::parseMatrixText("1 2 3\n4", 2, &error));
    EXPECT_EQ(error.kind, Matrix::TextError::Kind::tooLarge);
    EXPECT_EQ(error.line, 1);
    // The error object still says tooLarge from the call before, so a successful parse has to
    // reset it to none.
    EXPECT_TRUE(text::parseMatrixText("1 2\n4", 2, &error));
    EXPECT_EQ(error.kind, Matrix::TextError::Kind::none);
}

TEST(LoaderReport, AgreesWithThePlainLoaderOnRandomTexts) {
    std::mt19937_64 rng(20261223);
    for (int round = 0; round < 300; ++round) {
        const std::string text = test::randomText(rng, 1 + rng() % 60, round % 3 == 2);
        // The checks sit inside a helper, whose failure messages would not tell which random text
        // was in use; the trace adds the round to each.
        SCOPED_TRACE("round " + std::to_string(round));
        expectReportedLoad(text);
    }
}

TEST(LoaderReport, PlacesFaultsBehindManyReadBlocks) {
    // Read from a file and through a pipe in odd pieces, with the bad byte at the end: a line
    // longer than several read blocks, whose column counts every character before it, and random
    // text whose lines meet the blocks' edges.
    std::mt19937_64 rng(3);
    std::string longLine;
    // Mixes one-byte and two-byte characters and separators, so the column, counted in characters,
    // drifts away from the byte offset, and mistaking one for the other shows up.
    while (longLine.size() < 400000)
        longLine += std::string(rng() % 2 ? "1.5" : "\xC3\xA9") + (rng() % 3 ? " " : "\xC2\xA0");
    const std::string texts[] = {"1 2\n" + longLine + "\xE2\x80",
                                 test::randomText(rng, 40000, false) + "\xC3\xA9 \xE2\x80"};
    for (const std::string& text : texts) {
        const Matrix::TextError expected = oracle::loaderFailure(text);
        // Makes sure the oracle sees the intended fault, the sequence cut off at the end, before
        // the library's reports are compared with it.
        ASSERT_EQ(expected.kind, Matrix::TextError::Kind::notUtf8);
        TempFile file(text);
        Matrix::LoadReport report;
        EXPECT_FALSE(Matrix::initWithContentsFromFile(file.path(), report));
        EXPECT_TRUE(sameReport(report, nullptr, text));
        Matrix::TextError piped;
        EXPECT_FALSE(loadThroughPipe(text, 5003, &piped));
        // Puts the pipe's error into a report so that sameReport can be reused. The ragged rows
        // are those left by the failed file load, which the check above has found empty.
        report.error = piped;
        EXPECT_TRUE(sameReport(report, nullptr, text));
    }
}

// ---------------------------------------------------------------------------------------------
// Printing

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    // Redirects descriptor 2 itself and not the stdio stream, so text sent by a direct write is
    // caught too. The flush comes first so that output already buffered goes to the old
    // destination and not into the capture.
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    // Ends the capture and returns what was written. Standard error is put back before reading, so
    // later output, such as a failing check's, goes to its usual place. The destructor's own call
    // to restore then does nothing.
    std::string finish() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        // The flush must come before dup2, while descriptor 2 still leads to the temporary file;
        // otherwise buffered text would miss the capture and appear on the real standard error.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
    // The duplicate of the original standard error, or -1 when there is nothing to put back. That
    // value is what lets restore run twice without closing a descriptor again.
    int saved_ = -1;
};

struct Entry {
    std::string stamp, program, message;
    long pid = 0, tid = 0;
};

// Splits captured output into entries, checking each one's prefix.
std::vector<Entry> entries(const std::string& out) {
    // Four groups: the time stamp to the millisecond, the program name up to the bracket, then
    // process and thread number. The one space after the bracket belongs to the prefix, so a
    // message that starts with a blank keeps it. Static, so the pattern is compiled once.
    static const std::regex prefix(
        R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) ([^\[]+)\[(\d+):(\d+)\] )");
    std::vector<Entry> result;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "entry without its line feed";
        const std::string line = out.substr(start, end - start);
        std::smatch m;
        // EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns a
        // value. The break below stops the loop in its place when no prefix was found.
        EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
        if (m.empty()) break;
        // The message is whatever follows the matched prefix, with the line feed that the split
        // removed put back. Tests therefore compare texts such as "2 \n", in which the blank after
        // the last element counts.
        result.push_back(
            {m[1], m[2], line.substr(m.length(0)) + "\n", std::stol(m[3]), std::stol(m[4])});
        start = end + 1;
    }
    return result;
}

std::vector<std::string> printedMessages(const MatrixPtr& m) {
    StderrCapture capture;
    m->print();
    std::vector<std::string> messages;
    for (const auto& e : entries(capture.finish()))
        messages.push_back(e.message);
    return messages;
}

using Messages = std::vector<std::string>;

TEST(Print, WritesOneEntryPerRow) {
    const auto m = Matrix::initWithArray({{1, 0.5, -0.0}, {1e20, kInf, -kInf}}, 2, 3);
    StderrCapture capture;
    // The clock the stamp is read from: std::time may read a coarser clock that lags it by a
    // tick, which puts a stamp taken just after a second begins past the later reading.
    const auto seconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::time_t>(now.tv_sec);
    };
    const std::time_t before = seconds();
    m->print();
    const std::time_t after = seconds();
    const auto got = entries(capture.finish());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "1 0.5 -0 \n");
    EXPECT_EQ(got[1].message, "1e+20 inf -inf \n");
    for (const auto& e : got) {
        EXPECT_EQ(e.program, program_invocation_short_name);
        EXPECT_EQ(e.pid, ::getpid());
        EXPECT_EQ(e.tid, ::gettid());
        // The stamp is local time, between the clock readings around the call.
        std::tm t{};
        // The format ends at whole seconds, so strptime stops before the point and the
        // milliseconds stay unread. A non-null result means only that the part up to there
        // matched.
        ASSERT_NE(::strptime(e.stamp.c_str(), "%Y-%m-%d %H:%M:%S", &t), nullptr);
        // Lets mktime find out whether daylight saving time applies. The zero from the initializer
        // would claim standard time and put summer stamps an hour off.
        t.tm_isdst = -1;
        const std::time_t stamp = std::mktime(&t);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

TEST(Print, WritesEachEntryInOneCall) {
    // A sequenced-packet socket keeps the bounds of every write, so each packet is one call.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    std::fflush(stderr);
    // Standard error is redirected by hand here because StderrCapture collects into a file, where
    // separate writes run together and the bounds under test are lost.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[0], STDERR_FILENO);
    Matrix::initWithArray({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}, 3, 4)->print();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[0]);
    std::vector<std::string> packets;
    char buf[4096];
    ssize_t n;
    // Each recv returns one packet. The loop ends with 0 only because both copies of the sending
    // end are gone by now, descriptor 2 by the restoring dup2 and fds[0] by its close; with one
    // still open it would block.
    while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0)
        packets.emplace_back(buf, static_cast<std::size_t>(n));
    ::close(fds[1]);
    // ASSERT, because the loop below indexes packets and must not run with fewer than three.
    ASSERT_EQ(packets.size(), 3u);
    const char* const messages[] = {"1 2 3 4 \n", "5 6 7 8 \n", "9 10 11 12 \n"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto got = entries(packets[i]);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message, messages[i]);
    }
}

TEST(Print, NamesTheCallingThread) {
    const auto m = Matrix::initWithValue(2.0, 1, 1);
    StderrCapture capture;
    long tid = 0;
    std::thread([&] {
        // Written in the new thread and read after join, which orders the two accesses, so no lock
        // is needed.
        tid = ::gettid();
        m->print();
    }).join();
    const auto got = entries(capture.finish());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tid, tid);
    // On Linux only a process's first thread has a thread number equal to the process number, so a
    // printer that logged the process number twice would fail here.
    EXPECT_NE(got[0].tid, got[0].pid);
    EXPECT_EQ(got[0].message, "2 \n");
}

TEST(Print, ShapesWithoutElements) {
    // The row count alone decides how many entries appear. Two rows of zero or negative width
    // still print two bare line feeds, while zero or negative rows print nothing.
    EXPECT_EQ(printedMessages(Matrix::initWithValue(1.0, 2, 0)), (Messages{"\n", "\n"}));
    EXPECT_EQ(printedMessages(Matrix::initWithValue(1.0, 2, -4)), (Messages{"\n", "\n"}));
    EXPECT_EQ(printedMessages(Matrix::initWithValue(1.0, 0, 5)), Messages{});
    EXPECT_EQ(printedMessages(Matrix::initWithValue(1.0, -1, 5)), Messages{});
    EXPECT_EQ(printedMessages(Matrix::init()), Messages{});
}

TEST(Print, MissingElementsPrintAsZero) {
    // Row 0 is longer than columns(); row 1 is short; row 2 is missing from the grid.
    const auto m = Matrix::initWithValue(0.0, 3, 3);
    *m->matrix() = {{1, 2, 3, 4}, {-5}};
    EXPECT_EQ(printedMessages(m), (Messages{"1 2 3 \n", "-5 0 0 \n", "0 0 0 \n"}));
}

TEST(Print, ReadsBackExactly) {
    test::SpecialValues values(99);
    const Grid grid = values.grid(7, 9);
    std::string text;
    for (const auto& message : printedMessages(Matrix::initWithArray(grid, 7, 9)))
        text += message;
    text.pop_back();  // the last row's line feed would add a row
    // Each element's text is followed by a space, so every row ends in an empty token.
    Grid expected = grid;
    for (auto& row : expected)
        row.push_back(0.0);
    const auto loaded = text::parseMatrixText(text);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(sameGrid(*loaded, expected));
    // Guards the test's own reach: the round trip says something about NaN and infinity only if
    // the generated grid really contained them.
    EXPECT_NE(text.find("nan"), std::string::npos);
    EXPECT_NE(text.find("inf"), std::string::npos);
}

TEST(Print, NumberTextIsShortest) {
    // The shortest text that reads back to the same double. The smallest subnormal is about
    // 4.94e-324, yet "5e-324" is enough because no other double is nearer, while the last row
    // needs all 17 digits. Exponents have a sign and at least two digits, so 1e-7 prints as
    // "1e-07".
    const std::pair<double, const char*> cases[] = {
        {1.0, "1"},
        {0.5, "0.5"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e20, "1e+20"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "nan"},
        {-kNaN, "nan"},  // every NaN alike
        {0.1, "0.1"},
        {1e-7, "1e-07"},
        {kMinSubnormal, "5e-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"}};
    for (const auto& [value, text] : cases) {
        // A fresh string for each case, since appendNumberText adds to what is already there.
        std::string out;
        text::appendNumberText(out, value);
        EXPECT_EQ(out, text);
    }
}

}  // namespace
}  // namespace velkar
