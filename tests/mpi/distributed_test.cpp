// The distributed matrix under mpiexec at every process count: each result gathered and compared
// bit for bit with the one-process library's on the same values, rich in special cases; the
// parallel reader against Matrix::readTextFromString and Matrix::readText on random texts with
// faults anywhere (the same matrix, or the same error in every field); the parallel writer's
// bytes and its guarantee. Every process runs every test; process 0 compares.
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Velkar/VelkarMPI.h>

#include "mpi/detail/lines.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace velkar::mpi {
namespace {

using test::sameMatrix;

// Valid only between MPI_Init_thread and MPI_Finalize, as is size(); main therefore initializes
// MPI before it asks for the rank.
int rank() {
    int r = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
}

int size() {
    int s = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &s);
    return s;
}

// Advances values, so the processes must make the same calls in the same order on generators with
// the same seed. They then hold equal matrices without sending anything, and each can work out the
// expected result alone.
MatrixPtr randomMatrix(test::SpecialValues& values, int32_t rows, int32_t columns) {
    return Matrix::initWithArray(
        values.grid(static_cast<std::size_t>(rows), static_cast<std::size_t>(columns)), rows,
        columns);
}

// d gathered on process 0 is exactly expected (no matrix when expected is null), and every
// process holds its own block. Collective.
::testing::AssertionResult sameWhole(const DistributedMatrixPtr& d, const MatrixPtr& expected) {
    // This return skips the collective calls below, so d has to be null on every process or on
    // none; otherwise the processes that hold a matrix would wait for the others.
    if (!d) {
        if (expected) return ::testing::AssertionFailure() << "no matrix on process " << rank();
        return ::testing::AssertionSuccess();
    }
    // The block this process ought to hold. With 7 rows on 3 processes the counts are 3, 2 and 2,
    // starting at rows 0, 3 and 5.
    const RowBlock block = rowBlockOf(d->rows(), size(), rank());
    int blocks = d->local()->rows() == block.count && d->local()->columns() == d->columns() &&
                 d->block().first == block.first && d->block().count == block.count;
    // The minimum is 1 only if every process found its block right, so one wrong block gives the
    // same verdict everywhere.
    MPI_Allreduce(MPI_IN_PLACE, &blocks, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    // The gather comes before the verdict is acted on, so that every process takes part in it.
    // Only process 0 looks at the result.
    const MatrixPtr whole = d->gather(0);
    if (!blocks) return ::testing::AssertionFailure() << "a block is not the process's rows";
    if (rank() != 0) return ::testing::AssertionSuccess();
    if (!expected) return ::testing::AssertionFailure() << "a matrix where none was expected";
    // The text shows a NaN's sign, which the bits compared above leave open.
    if (whole->toText() != expected->toText())
        return ::testing::AssertionFailure() << "the same bits but another text (a NaN's sign)";
    return sameMatrix(whole, expected->rows(), expected->columns(), *expected->matrix());
}

// Every field of two errors.
::testing::AssertionResult sameError(const Matrix::TextError& a, const Matrix::TextError& b) {
    if (a.kind == b.kind && a.message == b.message && a.line == b.line && a.column == b.column &&
        a.offset == b.offset && a.field == b.field && a.text == b.text &&
        a.expected == b.expected && a.found == b.found && a.dataRows == b.dataRows &&
        a.lineText == b.lineText)
        return ::testing::AssertionSuccess();
    // dataRows and lineText are compared but not printed: when the two halves of a message look
    // alike, the difference is in one of these.
    const auto show = [](const Matrix::TextError& e) {
        std::ostringstream out;
        out << "kind " << static_cast<int>(e.kind) << " '" << e.message << "' line " << e.line
            << " column " << e.column << " offset " << e.offset << " field " << e.field << " text '"
            << e.text << "' expected " << e.expected << " found " << e.found;
        return out.str();
    };
    return ::testing::AssertionFailure() << "got " << show(a) << ", expected " << show(b);
}

TEST(RowBlocks, SplitAsEvenlyAsTheyGo) {
    struct Case {
        int32_t rows;
        int size;
        std::vector<RowBlock> blocks;
    };
    // For 10 rows on 4 processes, 10 / 4 is 2 with 2 left over, so the first two processes take 3
    // rows and the others 2. With 2 rows on 4 processes the empty blocks start at 2, just past the
    // last row, and a negative row count is split like 0.
    for (const Case& c :
         {Case{10, 4, {{0, 3}, {3, 3}, {6, 2}, {8, 2}}},
          Case{2, 4, {{0, 1}, {1, 1}, {2, 0}, {2, 0}}}, Case{0, 3, {{0, 0}, {0, 0}, {0, 0}}},
          Case{-5, 2, {{0, 0}, {0, 0}}}, Case{7, 1, {{0, 7}}}})
        for (int r = 0; r < c.size; ++r) {
            const RowBlock block = rowBlockOf(c.rows, c.size, r);
            EXPECT_EQ(block.first, c.blocks[static_cast<std::size_t>(r)].first)
                << c.rows << " rows, process " << r << " of " << c.size;
            EXPECT_EQ(block.count, c.blocks[static_cast<std::size_t>(r)].count)
                << c.rows << " rows, process " << r << " of " << c.size;
        }
}

// Shapes: empty ones, fewer rows than processes, uneven splits.
struct Shape {
    int32_t rows, columns;
};
const Shape kShapes[] = {{0, 0}, {0, 3}, {3, 0}, {1, 1}, {2, 5}, {5, 2}, {7, 3}, {37, 29}};

// Three ways to build the same distributed matrix: from a copy on every process, from one
// process's copy, and from blocks cut locally. The calls are collective, so every process goes
// through the shapes in the same order.
TEST(Distribution, ScatterGatherAndBlocksKeepEveryBit) {
    test::SpecialValues values(301);
    for (const Shape s : kShapes) {
        const MatrixPtr whole = randomMatrix(values, s.rows, s.columns);
        EXPECT_TRUE(sameWhole(DistributedMatrix::fromWhole(MPI_COMM_WORLD, whole), whole));
        EXPECT_TRUE(sameWhole(
            DistributedMatrix::scatter(MPI_COMM_WORLD, rank() == 0 ? whole : nullptr, 0), whole));
        const RowBlock block = rowBlockOf(s.rows, size(), rank());
        // The end indices are exclusive, so the block is cut from first to first + count. An empty
        // block is built from its counts instead, which keeps the column count even where there
        // are no rows.
        const MatrixPtr local =
            block.count > 0 && s.columns > 0
                ? whole->getSubMatrixFromRow(block.first, block.first + block.count, 0, s.columns)
                : Matrix::initWithValue(0.0, block.count, s.columns);
        EXPECT_TRUE(sameWhole(
            DistributedMatrix::fromBlocks(MPI_COMM_WORLD, local, s.rows, s.columns), whole));
    }
    // A block of the wrong count on one process gives no matrix anywhere.
    const MatrixPtr wrong = Matrix::initWithValue(1.0, rank() == size() - 1 ? 9 : 1, 2);
    // Splitting size() rows gives each process one row, but the last one brings 9. The others hold
    // correct blocks and must still get null, so the check has to be shared between processes.
    EXPECT_EQ(DistributedMatrix::fromBlocks(MPI_COMM_WORLD, wrong, size(), 2), nullptr);
    // A ragged grid reads its missing elements as 0.0.
    const MatrixPtr ragged = Matrix::initWithValue(2.0, 3, 3);
    (*ragged->matrix())[1].resize(1);
    // The counts are still 3 and 3 while the grid holds {2, 2, 2}, {2}. The whole must read as {2,
    // 2, 2}, {2, 0, 0}, {0, 0, 0}.
    ragged->matrix()->pop_back();
    EXPECT_TRUE(sameWhole(DistributedMatrix::fromWhole(MPI_COMM_WORLD, ragged),
                          ragged->getSubMatrixFromRow(0, 3, 0, 3)));
}

TEST(Product, IsTheLibrarysProductAtEveryPanelWidth) {
    test::SpecialValues values(302);
    // The shapes of one product: an m x k matrix times a k x n one.
    struct Size {
        int32_t m, k, n;
    };
    // The sizes include an empty dimension in each position and values of k that no panel of 64
    // divides evenly: 130 leaves a last panel of 2, and 300 one of 44. For the small sizes, 64 is
    // wider than the whole of k.
    for (const Size s : {Size{0, 5, 3}, Size{3, 0, 4}, Size{2, 3, 0}, Size{1, 1, 1}, Size{2, 7, 5},
                         Size{13, 11, 9}, Size{37, 64, 29}, Size{5, 130, 7}, Size{9, 300, 11}}) {
        const MatrixPtr a = randomMatrix(values, s.m, s.k);
        const MatrixPtr b = randomMatrix(values, s.k, s.n);
        // Each process computes the expected product by itself with the one-process library; the
        // distributed result may not differ from it in a single bit, whatever the panel width or
        // overlap.
        const MatrixPtr expected = a->multiplyMatrix(b);
        const auto da = DistributedMatrix::fromWhole(MPI_COMM_WORLD, a);
        const auto db = DistributedMatrix::fromWhole(MPI_COMM_WORLD, b);
        for (const bool overlap : {true, false})
            for (const int32_t width : {1, 7, 64, s.k, 0})
                EXPECT_TRUE(sameWhole(da->multiplyMatrix(db, {width, overlap}), expected))
                    << s.m << "x" << s.k << " times " << s.k << "x" << s.n << ", panels of "
                    << width << (overlap ? ", overlapped" : "");
    }
    const auto da = DistributedMatrix::fromWhole(MPI_COMM_WORLD, Matrix::initWithValue(1, 3, 4));
    // A 3x4 matrix cannot be multiplied by another 3x4 one, since 4 columns do not meet 4 rows.
    // That and a null operand both give null.
    EXPECT_EQ(da->multiplyMatrix(da), nullptr);
    EXPECT_EQ(da->multiplyMatrix(nullptr), nullptr);
}

// With threads on every process, large enough for the product to share its work.
TEST(Product, IsTheSameBitsWithThreads) {
    test::SpecialValues values(303);
    const MatrixPtr a = randomMatrix(values, 180, 150);
    const MatrixPtr b = randomMatrix(values, 150, 170);
    const MatrixPtr expected = a->multiplyMatrix(b);
    // The expected product is computed before the thread count goes up, and the count goes back to
    // 1 before the comparison, so that later tests do not inherit it.
    Matrix::setThreadCount(3);
    // Panels of 40 split the 150 inner indices into three full panels and one of 30.
    const auto product =
        DistributedMatrix::fromWhole(MPI_COMM_WORLD, a)
            ->multiplyMatrix(DistributedMatrix::fromWhole(MPI_COMM_WORLD, b), {40});
    Matrix::setThreadCount(1);
    EXPECT_TRUE(sameWhole(product, expected));
}

TEST(Elementwise, EveryOperationIsTheLibrarys) {
    test::SpecialValues values(304);
    using DOp = std::function<DistributedMatrixPtr(const DistributedMatrixPtr&,
                                                   const DistributedMatrixPtr&)>;
    using MOp = std::function<MatrixPtr(const MatrixPtr&, const MatrixPtr&)>;
    // An optional like the library's scalars; the lambdas below capture it by reference, so it
    // must outlive the table.
    const Number x = -0.75;
    // Each entry pairs a distributed operation with the library's own. Operations on one matrix
    // ignore b. Adding 0.0 is not a no-op at the level of bits, because -0.0 + 0.0 is 0.0, and the
    // absent divisor checks that both sides treat a missing number alike.
    const struct {
        const char* name;
        DOp distributed;
        MOp whole;
    } operations[] = {
        {"add", [](auto& a, auto& b) { return a->addMatrix(b); },
         [](auto& a, auto& b) { return a->addMatrix(b); }},
        {"subtract", [](auto& a, auto& b) { return a->subtractMatrix(b); },
         [](auto& a, auto& b) { return a->subtractMatrix(b); }},
        {"addScalar", [](auto& a, auto&) { return a->addScalar(0.0); },
         [](auto& a, auto&) { return a->addScalar(0.0); }},
        {"subtractScalar", [&](auto& a, auto&) { return a->subtractScalar(x); },
         [&](auto& a, auto&) { return a->subtractScalar(x); }},
        {"multiplyScalar", [&](auto& a, auto&) { return a->multiplyScalar(x); },
         [&](auto& a, auto&) { return a->multiplyScalar(x); }},
        {"divideScalar", [](auto& a, auto&) { return a->divideScalar(std::nullopt); },
         [](auto& a, auto&) { return a->divideScalar(std::nullopt); }},
        {"square", [](auto& a, auto&) { return a->squareElements(); },
         [](auto& a, auto&) { return a->squareElements(); }},
        {"transpose", [](auto& a, auto&) { return a->transpose(); },
         [](auto& a, auto&) { return a->transpose(); }},
    };
    // Transposing is covered by the same loop because sameWhole takes its shape from the expected
    // matrix, not from s.
    for (const Shape s : kShapes) {
        const MatrixPtr a = randomMatrix(values, s.rows, s.columns);
        const MatrixPtr b = randomMatrix(values, s.rows, s.columns);
        const auto da = DistributedMatrix::fromWhole(MPI_COMM_WORLD, a);
        const auto db = DistributedMatrix::fromWhole(MPI_COMM_WORLD, b);
        for (const auto& op : operations)
            EXPECT_TRUE(sameWhole(op.distributed(da, db), op.whole(a, b)))
                << op.name << " of " << s.rows << "x" << s.columns;
    }
    const auto da = DistributedMatrix::fromWhole(MPI_COMM_WORLD, Matrix::initWithValue(1, 3, 4));
    // The three shapes differ from 3x4 in different ways: 4x3 has as many elements but swapped
    // counts, 3x5 differs in columns only, and 2x4 in rows only.
    for (const Shape other : {Shape{4, 3}, Shape{3, 5}, Shape{2, 4}}) {
        const auto db = DistributedMatrix::fromWhole(
            MPI_COMM_WORLD, Matrix::initWithValue(1, other.rows, other.columns));
        EXPECT_EQ(da->addMatrix(db), nullptr);
        EXPECT_EQ(da->subtractMatrix(db), nullptr);
    }
}

// A row or column of the library's statistics, from one number per index.
MatrixPtr statistics(const Matrix& m, bool rows, Number (Matrix::*op)(int32_t) const) {
    // Calls op once per index and stores 0.0 where it gives no number. The result is count x 1 for
    // rows and 1 x count for columns, the shapes the distributed statistics are compared in.
    const int32_t count = rows ? m.rows() : m.columns();
    Grid grid;
    for (int32_t i = 0; i < count; ++i)
        grid.push_back({(m.*op)(i).value_or(0.0)});
    if (rows) return Matrix::initWithArray(grid, count, 1);
    // The grid has one element per index at this point; for columns these are laid side by side in
    // a single row. r[0] exists because each row was pushed with exactly one element.
    Row line;
    for (const Row& r : grid)
        line.push_back(r[0]);
    return Matrix::initWithArray(Grid{line}, 1, count);
}

TEST(Statistics, RowsAndColumnsAreTheLibrarys) {
    test::SpecialValues values(305);
    for (const Shape s : kShapes) {
        // Long columns and many of them, so that a sum crosses every process and the column
        // pieces.
        const MatrixPtr m = randomMatrix(values, s.rows, s.columns);
        const auto d = DistributedMatrix::fromWhole(MPI_COMM_WORLD, m);
        // The row statistics are themselves distributed, so sameWhole gathers them. The column
        // statistics below are plain matrices that every process holds in full.
        EXPECT_TRUE(sameWhole(d->sumRows(), statistics(*m, true, &Matrix::sumRowAtIndex)));
        EXPECT_TRUE(sameWhole(d->meanRows(), statistics(*m, true, &Matrix::meanAtRowIndex)));
        EXPECT_TRUE(
            sameWhole(d->standardDevRows(), statistics(*m, true, &Matrix::standardDevAtRowIndex)));
        // These calls are collective and must run in the same order on every process; a braced
        // list is evaluated from left to right, which fixes that order.
        const std::pair<MatrixPtr, MatrixPtr> columns[] = {
            {d->sumColumns(), statistics(*m, false, &Matrix::sumColumnAtIndex)},
            {d->meanColumns(), statistics(*m, false, &Matrix::meanAtColumnIndex)},
            {d->standardDevColumns(), statistics(*m, false, &Matrix::standardDevAtColumnIndex)}};
        for (const auto& [got, expected] : columns) {  // on every process
            EXPECT_TRUE(sameMatrix(got, 1, s.columns, *expected->matrix()))
                << s.rows << "x" << s.columns << " on process " << rank();
            EXPECT_EQ(got->toText(), expected->toText()) << "a NaN's sign";
        }
    }
    // Sums whose order shows: 1e16 and -1e16 in different processes' rows, then 1.
    const MatrixPtr m = Matrix::initWithArray({{1e16, 1}, {1, 1}, {-1e16, 1}, {1, 1}}, 4, 2);
    // Added row by row, 1e16 + 1 rounds back to 1e16, subtracting 1e16 leaves 0, and the last 1
    // gives 1.0. Summing two blocks of two rows first would give 1e16 and -1e16, hence 0.0, so
    // partial sums per process cannot simply be added up.
    EXPECT_TRUE(sameMatrix(DistributedMatrix::fromWhole(MPI_COMM_WORLD, m)->sumColumns(), 1, 2,
                           {{1.0, 4.0}}));
    // Only 5 rows but 9000 columns, so the work on the columns is long even when some processes
    // hold no rows.
    const MatrixPtr wide = randomMatrix(values, 5, 9000);
    EXPECT_TRUE(sameMatrix(DistributedMatrix::fromWhole(MPI_COMM_WORLD, wide)->standardDevColumns(),
                           1, 9000,
                           *statistics(*wide, false, &Matrix::standardDevAtColumnIndex)->matrix()));
}

// ---------------------------------------------------------------------------------------------
// Reading

// Random text as people write it, in the format of delimiter, with a fault now and then: lines
// of any break (LF, CR LF, CR, VT, FF, U+0085, U+2028), blank and comment lines, headers to skip,
// byte-order marks at the start and at line starts, rows of another length, values that are not
// numbers, empty fields, a '#' after a value, bytes that are not UTF-8.
std::string randomText(std::mt19937_64& rng, char delimiter, int32_t& skipRows) {
    // LF is listed three times to make it the most frequent break; the double LF also adds a blank
    // line.
    static const char* const kBreaks[] = {"\n", "\n", "\n",       "\r\n",         "\r",
                                          "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\n\n"};
    // Some literals are split because a hex escape takes in every hex digit after it: "\xBF1"
    // would be one escape instead of a byte and a 1. Whether an entry is an error depends on the
    // format, as "2,5" is two fields when the delimiter is a comma; the tests take the library's
    // answer as the expected one.
    static const char* const kFaults[] = {"x1",
                                          "1e",
                                          "\xFF",
                                          "\xEF\xBB\xBF"
                                          "1",
                                          "2,5",
                                          "# 3",
                                          "\xE2\x88\x92"
                                          "4",
                                          "\xC3\xA9",
                                          "+",
                                          "",
                                          "\"1.5\"",
                                          "\"2",
                                          "1_000",
                                          "NA",
                                          "nan",
                                          "3,"};
    // Seeded from rng, so the whole text follows from rng's state and comes out the same on every
    // process.
    test::SpecialValues values(rng());
    // A delimiter of 0 stands for whitespace, written here as a space and now and then as a tab
    // and a space.
    const std::string sep = delimiter != 0 ? std::string(1, delimiter) : std::string(" ");
    std::string text;
    if (rng() % 6 == 0) text += "\xEF\xBB\xBF";
    // An output as well as a choice: the caller has to read the text with this skipRows, or the
    // header lines would be taken for data.
    skipRows = static_cast<int32_t>(rng() % 3);
    // The second kind of header starts with the byte 0xE2, as U+2028 does, without being a line
    // break, so a search for breaks may not stop at the first byte.
    for (int32_t i = 0; i < skipRows; ++i)
        text += (rng() % 2 ? "name" + sep + "x" : std::string("\xE2\x82\xAC")) + "\n";
    const std::size_t columns = 1 + rng() % 4;
    const std::size_t lines = rng() % 12;
    // Faults are allowed in about one text in three, so that the others have a chance to give a
    // matrix to compare instead of an error.
    const bool faulty = rng() % 3 == 0;
    for (std::size_t i = 0; i < lines; ++i) {
        // One line in eight is blank, one in eight is a comment, and the rest are rows.
        switch (rng() % 8) {
            case 0:
                text += rng() % 2 ? "  " : "";
                break;
            case 1:
                text += " # a comment";
                break;
            default: {
                std::size_t count = columns;
                // One field too many or too few. With a single column, one too few leaves the line
                // empty.
                if (faulty && rng() % 6 == 0) count = rng() % 2 ? columns + 1 : columns - 1;
                for (std::size_t j = 0; j < count; ++j) {
                    if (j > 0) text += rng() % 5 == 0 && delimiter == 0 ? "\t " : sep;
                    if (faulty && rng() % 25 == 0) {
                        text += kFaults[rng() % std::size(kFaults)];
                        continue;
                    }
                    char buf[40];
                    // Without a precision, to_chars writes the shortest text that reads back as
                    // the same double, at most 24 characters, so 40 bytes are enough. It adds no
                    // NUL, hence the append up to r.ptr.
                    const auto r = std::to_chars(buf, buf + sizeof buf, values());
                    text.append(buf, r.ptr);
                }
            }
        }
        text += kBreaks[rng() % std::size(kBreaks)];
    }
    // Dropping the last byte leaves a text without a final LF, turns CR LF into a lone CR, or cuts
    // a multi-byte break in the middle.
    if (rng() % 3 == 0 && !text.empty()) text.pop_back();
    return text;
}

// The format reader's line breaks, one byte after another as its rule reads.
int64_t plainLineBreaks(std::string_view text) {
    int64_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        // CR LF is tested before the lone CR below, so the pair counts once. The extra ++i skips
        // its second byte: "a\r\n\n" has two breaks, not three.
        if (rest.starts_with("\r\n") || rest.starts_with("\xC2\x85")) {
            ++count;
            ++i;
        } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            ++count;
            // Together with the loop's own step this passes all three bytes of the break.
            i += 2;
        } else if (rest[0] == '\n' || rest[0] == '\r' || rest[0] == '\v' || rest[0] == '\f') {
            ++count;
        }
    }
    return count;
}

// The word-at-a-time count against the plain one, on random bytes rich in breaks, the bytes
// next to them and pieces of multi-byte breaks, at every alignment and length.
TEST(ReadText, CountsLineBreaksAsTheReaderDoes) {
    // Besides the breaks and their pieces there are near misses: 0x09 and 0x0E lie just outside
    // the range from LF to CR, and 0x8A and 0x8D are LF and CR with the top bit set, which
    // arithmetic on whole words could confuse with them.
    static const char kBytes[] = {'\n',   '\r',   '\v',   '\f',   '\t',   '\x0E', '\x09',
                                  ' ',    '1',    '#',    '\xC2', '\x85', '\xE2', '\x80',
                                  '\xA8', '\xA9', '\xFF', '\x7F', '\x8D', '\x8A'};
    std::mt19937_64 rng(309);
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 70, ' ');
        // Only the first variety entries are used in a round. The breaks come first in the table,
        // so a small value gives a text dense in them; with a value of 1 the text holds only LF
        // and spaces.
        const std::size_t variety = 1 + rng() % std::size(kBytes);
        for (char& c : text)
            if (rng() % 4 != 0) c = kBytes[rng() % variety];
        // Starting inside the text shifts the address the count begins at, and can leave the piece
        // starting in the middle of a multi-byte break.
        const std::size_t from = text.empty() ? 0 : rng() % text.size();
        const std::string_view piece = std::string_view(text).substr(from);
        // ASSERT may end this test early because it makes no MPI calls. Around collective calls a
        // process that left would keep the others waiting, so those tests use EXPECT.
        ASSERT_EQ(detail::countLineBreaks(piece.data(), piece.data() + piece.size()),
                  plainLineBreaks(piece))
            << "round " << round;
    }
}

TEST(ReadText, GivesTheLibrarysMatrixOrError) {
    std::mt19937_64 rng(306);
    for (int round = 0; round < 600; ++round) {
        Matrix::TextFormat format;
        // The literal begins with a NUL, so the rounds go through whitespace, comma, semicolon and
        // tab in turn. The options below repeat every 3, 5, 7 and 11 rounds, periods that share no
        // factor with 4 or each other, so they meet in changing combinations: round 21 has a
        // comma, a quote and chosen columns.
        format.delimiter = "\0,;\t"[round % 4];
        if (format.delimiter != 0 && round % 3 == 0) format.quote = '"';
        if (round % 5 == 0) format.thousands = '_';
        if (round % 7 == 0) format.columns = {1, 0};
        if (round % 11 == 0) format.missing = -0.0;
        // Fills in format.skipRows too, so it has to run before either reader is given the format.
        const std::string text = randomText(rng, format.delimiter, format.skipRows);
        Matrix::TextError expected, got;
        // Every process reads the full text with the library, so each has the expected matrix and
        // error at hand, although only process 0 passes the text to the distributed reader.
        const MatrixPtr whole = Matrix::readTextFromString(text, format, &expected);
        // Only process 0 holds the text.
        const auto d = DistributedMatrix::readTextFromString(
            MPI_COMM_WORLD, rank() == 0 ? std::string_view(text) : std::string_view(), 0, format,
            &got);
        EXPECT_TRUE(sameError(got, expected))
            << "round " << round << " on process " << rank() << ", text '" << text << "'";
        EXPECT_TRUE(sameWhole(d, whole)) << "round " << round;
    }
}

// A temporary file with the given text, its name the same on every process.
class SharedFile {
public:
    // Collective: process 0 creates the file and sends its name to the others. Tests that open the
    // file on every process need them all to see the same /tmp.
    explicit SharedFile(const std::string& text) {
        std::string name;
        if (rank() == 0) {
            // mkstemp replaces the X characters in place, so this has to be a writable array;
            // afterwards it holds the real name.
            char pattern[] = "/tmp/velkar_mpi_XXXXXX";
            const int fd = ::mkstemp(pattern);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
                ::close(fd);
            }
            name = pattern;
        }
        // The length goes first because the receivers must size their string before the characters
        // arrive.
        int length = static_cast<int>(name.size());
        MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
        name.resize(static_cast<std::size_t>(length));
        MPI_Bcast(name.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
        path_ = name;
    }
    // Collective as well. The barrier keeps process 0 from removing the file while another process
    // is still using it, so the processes must destroy their objects in the same order.
    ~SharedFile() {
        MPI_Barrier(MPI_COMM_WORLD);
        if (rank() == 0) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ReadText, ReadsAFileInParallelAsTheLibraryDoes) {
    std::mt19937_64 rng(307);
    for (int round = 0; round < 60; ++round) {
        Matrix::TextFormat format;
        format.delimiter = "\0,"[round % 2];
        // Made and removed within one round; the constructor and destructor also keep the
        // processes in step from round to round.
        const SharedFile file(randomText(rng, format.delimiter, format.skipRows));
        Matrix::TextError expected, got;
        const MatrixPtr whole = Matrix::readText(file.path(), format, &expected);
        const auto d = DistributedMatrix::readText(MPI_COMM_WORLD, file.path(), format, &got);
        EXPECT_TRUE(sameError(got, expected)) << "round " << round << " on process " << rank();
        EXPECT_TRUE(sameWhole(d, whole)) << "round " << round;
    }
    // A larger file, read as pieces of many lines each.
    test::SpecialValues values(308);
    // The file holds the library's own text of the matrix, so reading it in parallel must give
    // back the same bits.
    const MatrixPtr big = randomMatrix(values, 500, 7);
    const SharedFile file(big->toText());
    EXPECT_TRUE(sameWhole(DistributedMatrix::readText(MPI_COMM_WORLD, file.path(), {}), big));
    // Skipped lines that reach into the last pieces, or past the end.
    const SharedFile short_("1 2\n3 4\n\n5 6\r\n7 8\n");
    // The text has five lines, the third one blank and the fourth ended by CR LF. Skipping 5
    // leaves nothing to read, and 6 and 7 ask for more lines than there are.
    for (int32_t skip = 0; skip <= 7; ++skip) {
        Matrix::TextFormat format;
        format.skipRows = skip;
        Matrix::TextError expected, got;
        const MatrixPtr whole = Matrix::readText(short_.path(), format, &expected);
        const auto d = DistributedMatrix::readText(MPI_COMM_WORLD, short_.path(), format, &got);
        EXPECT_TRUE(sameError(got, expected)) << skip << " skipped, on process " << rank();
        EXPECT_TRUE(sameWhole(d, whole)) << skip << " skipped";
    }
}

// A file of several of the reader's 4 MiB blocks per process, read on two threads; at more
// processes than two a piece holds too few blocks to share.
TEST(ReadText, ReadsALargeFileOnThreads) {
    if (size() > 2) GTEST_SKIP() << "pieces of fewer than two blocks";
    std::string line;
    Row row;
    for (int j = 0; j < 40; ++j) {
        // The text and the number below must stay in step. The values are a negative zero, one
        // near the top of the range and the smallest subnormal, so a slip in conversion shows in
        // the bits.
        line += j % 3 == 0 ? "-0 " : j % 3 == 1 ? "1e308 " : "4.9e-324 ";
        row.push_back(j % 3 == 0 ? -0.0 : j % 3 == 1 ? 1e308 : 4.9e-324);
    }
    // Replaces the trailing space, so that the line ends right after its last value.
    line.back() = '\n';
    std::string text;
    // One line is 14 * 3 + 13 * 6 + 13 * 9 = 237 bytes, so 9 MiB hold 39819 whole lines. On two
    // processes a piece is about 4.5 MiB, just over one block.
    const std::size_t lines = (std::size_t{9} << 20) / line.size();
    text.reserve(lines * line.size());
    for (std::size_t i = 0; i < lines; ++i)
        text += line;
    const SharedFile file(text);
    // Built from the numbers and not by the library's reader, so the expected values do not depend
    // on parsing.
    const MatrixPtr whole =
        Matrix::initWithArray(Grid(lines, row), static_cast<int32_t>(lines), 40);
    // Raised for the parallel read only, then set back to 1 for the tests that follow.
    Matrix::setThreadCount(2);
    const auto d = DistributedMatrix::readText(MPI_COMM_WORLD, file.path(), {});
    Matrix::setThreadCount(1);
    EXPECT_TRUE(sameWhole(d, whole));
}

TEST(ReadText, FailsLikeTheLibraryOnPathsAndFormats) {
    const std::string missing = "/nonexistent/velkar/matrix.txt";
    Matrix::TextFormat bad;
    bad.delimiter = '|';
    // A missing file, a directory, an empty path, a missing file with a bad format, and a device
    // that reads as empty. The fourth has two faults at once, so both readers must also agree on
    // which one they report.
    const struct {
        std::string path;
        Matrix::TextFormat format;
    } cases[] = {{missing, {}}, {"/tmp", {}}, {"", {}}, {missing, bad}, {"/dev/null", {}}};
    for (const auto& c : cases) {
        Matrix::TextError expected, got;
        EXPECT_EQ(Matrix::readText(c.path, c.format, &expected), nullptr);
        EXPECT_EQ(DistributedMatrix::readText(MPI_COMM_WORLD, c.path, c.format, &got), nullptr);
        EXPECT_TRUE(sameError(got, expected)) << "'" << c.path << "' on process " << rank();
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string contentsOf(const std::string& path) {
    // Binary mode keeps the bytes as they are. The empty braces stand for the end-of-stream
    // iterator, and a file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteText, WritesTheWholeTextInPlaceOfTheOld) {
    test::SpecialValues values(309);
    for (const Shape s : kShapes) {
        const MatrixPtr m = randomMatrix(values, s.rows, s.columns);
        const SharedFile file("old contents\n");
        // mkstemp creates the file with mode 0600, so setting another mode lets the check below
        // show that writing keeps the permissions of the file it replaces.
        if (rank() == 0) ::chmod(file.path().c_str(), 0640);
        // The second pass writes over the first one's output, so the file is replaced twice, with
        // old contents of different lengths.
        for (const char delimiter : {'\0', ','}) {
            Matrix::TextFormat format;
            format.delimiter = delimiter;
            Matrix::TextError error;
            const auto d = DistributedMatrix::fromWhole(MPI_COMM_WORLD, m);
            EXPECT_TRUE(d->writeText(file.path(), format, &error)) << error.message;
            // Holds process 0 back until every process has returned from writeText, before it
            // looks at the file.
            MPI_Barrier(MPI_COMM_WORLD);
            if (rank() == 0) {
                EXPECT_EQ(contentsOf(file.path()), m->toText(format)) << s.rows << "x" << s.columns;
                struct stat info {};
                ::stat(file.path().c_str(), &info);
                // The mask drops the file type and leaves the permission bits, together with
                // set-user-ID, set-group-ID and sticky.
                EXPECT_EQ(info.st_mode & 07777, 0640u);
            }
        }
    }
}

TEST(WriteText, FailsEverywhereAndLeavesNothingBehind) {
    const auto d = DistributedMatrix::fromWhole(MPI_COMM_WORLD, Matrix::initWithValue(1.5, 9, 2));
    Matrix::TextFormat bad;
    bad.delimiter = '|';
    Matrix::TextError expected, got;
    const std::string missing = "/nonexistent/velkar/out.txt";
    // The library's own failure on the same path supplies the expected kind and message; the
    // distributed writer must report them on every process.
    EXPECT_FALSE(Matrix::initWithValue(1.5, 9, 2)->writeText(missing, {}, &expected));
    EXPECT_FALSE(d->writeText(missing, {}, &got));
    EXPECT_EQ(got.kind, expected.kind);
    EXPECT_EQ(got.message, expected.message);
    EXPECT_FALSE(d->writeText("/tmp/velkar_unused.txt", bad, &got));
    EXPECT_EQ(got.kind, Matrix::TextError::Kind::badFormat);
    // A device is written in place: /dev/full fails on every process with the system's reason.
    EXPECT_FALSE(d->writeText("/dev/full", {}, &got));
    // Writes to /dev/full fail with ENOSPC. The check runs on every process, so the reason has to
    // reach even those whose own write did not fail.
    EXPECT_EQ(got.message, std::system_category().message(ENOSPC)) << "on process " << rank();
}

// Failures on process 0 only, which its test printer would hide on the others.
class RankPrinter : public ::testing::EmptyTestEventListener {
    // Called for successes as well, hence the filter. The rank in front tells apart lines that
    // several processes write to the same stderr.
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed())
            std::fprintf(stderr, "[process %d] %s:%d: %s\n", rank(),
                         result.file_name() ? result.file_name() : "?", result.line_number(),
                         result.summary());
    }
};

}  // namespace
}  // namespace velkar::mpi

int main(int argc, char** argv) {
    int provided = 0;
    // Comes before GoogleTest and before the first call of rank(). MPI_THREAD_FUNNELED asks for a
    // process that may run several threads while only the main one calls MPI.
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    ::testing::InitGoogleTest(&argc, argv);
    if (velkar::mpi::rank() != 0) {
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        // Release hands ownership of the printer to the caller, so it must be deleted here; Append
        // takes ownership of the new one.
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new velkar::mpi::RankPrinter);
    }
    int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
    // The maximum is 1 as soon as one process has a failure, so all of them exit with the same
    // status. It has to come before MPI_Finalize, after which no communication is possible.
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Finalize();
    return failed;
}
