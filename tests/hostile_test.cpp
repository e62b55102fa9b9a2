// Hostile arguments: the int32 limits as indices and counts, extents that overflow, results too
// large for memory. Each gives its documented result; none crashes, reads outside a vector or
// leaks.
// Runs the kernels the library chooses.
#include <functional>
#include <limits>
#include <new>
#include <string>

#include <sys/resource.h>

#include "Velkar/Matrix.h"
#include "test_util.h"

// AddressSanitizer's operator new stops the process on a request too large for memory instead of
// throwing std::bad_alloc, so that case is tested in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
#define VELKAR_NEW_THROWS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKAR_NEW_THROWS 0
#endif
#endif
#ifndef VELKAR_NEW_THROWS
#define VELKAR_NEW_THROWS 1
#endif

namespace velkar {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct IndexedCase {
    const char* name;
    // Whether the operation gives something (a matrix or a number) at this index.
    std::function<bool(const Matrix&, int32_t)> gives;
};

const double kList[] = {1.0, 2.0, 3.0};

const IndexedCase kIndexed[] = {
    {"insertColumn", [](const Matrix& m, int32_t i) { return !!m.insertColumn(kList, i); }},
    {"insertRow", [](const Matrix& m, int32_t i) { return !!m.insertRow(kList, i); }},
    {"removeRowAtIndex", [](const Matrix& m, int32_t i) { return !!m.removeRowAtIndex(i); }},
    {"removeColumnAtIndex", [](const Matrix& m, int32_t i) { return !!m.removeColumnAtIndex(i); }},
    {"getRowAtIndex", [](const Matrix& m, int32_t i) { return !!m.getRowAtIndex(i); }},
    {"getColumnAtIndex", [](const Matrix& m, int32_t i) { return !!m.getColumnAtIndex(i); }},
    {"sumRowAtIndex", [](const Matrix& m, int32_t i) { return !!m.sumRowAtIndex(i); }},
    {"sumColumnAtIndex", [](const Matrix& m, int32_t i) { return !!m.sumColumnAtIndex(i); }},
    {"meanAtRowIndex", [](const Matrix& m, int32_t i) { return !!m.meanAtRowIndex(i); }},
    {"meanAtColumnIndex", [](const Matrix& m, int32_t i) { return !!m.meanAtColumnIndex(i); }},
    {"standardDevAtRowIndex",
     [](const Matrix& m, int32_t i) { return !!m.standardDevAtRowIndex(i); }},
    {"standardDevAtColumnIndex",
     [](const Matrix& m, int32_t i) { return !!m.standardDevAtColumnIndex(i); }},
    {"getElementAtRow, row", [](const Matrix& m, int32_t i) { return !!m.getElementAtRow(i, 0); }},
    {"getElementAtRow, column",
     [](const Matrix& m, int32_t i) { return !!m.getElementAtRow(0, i); }},
};

// The receivers: full, empty, with no grid, and ragged (short rows, a missing row).
std::vector<std::pair<std::string, MatrixPtr>> receivers() {
    auto ragged = Matrix::initWithValue(1.0, 3, 3);
    (*ragged->matrix())[1].clear();
    ragged->matrix()->pop_back();
    return {{"3x3", Matrix::initWithValue(2.0, 3, 3)},
            {"0x0", Matrix::initWithValue(2.0, 0, 0)},
            {"init", Matrix::init()},
            {"negative counts", Matrix::initWithValue(2.0, kMin, kMin)},
            {"ragged 3x3", ragged}};
}

TEST(Hostile, ExtremeIndicesGiveNothingAndChangeNothing) {
    for (const auto& [receiverName, m] : receivers()) {
        const Grid before = m->matrix() ? *m->matrix() : Grid{};
        for (const auto& c : kIndexed)
            for (int32_t index : {kMin, kMin + 1, -1, kMax - 1, kMax})
                EXPECT_FALSE(c.gives(*m, index))
                    << c.name << " at " << index << " on " << receiverName;
        if (m->matrix()) {
            EXPECT_TRUE(test::sameGrid(*m->matrix(), before)) << receiverName;
        }
    }
}

TEST(Hostile, SetAtExtremeIndicesWritesNothing) {
    for (const auto& [name, m] : receivers()) {
        const Grid before = m->matrix() ? *m->matrix() : Grid{};
        for (int32_t r : {kMin, -1, 3, kMax})
            for (int32_t c : {kMin, -1, 0, 3, kMax})
                m->setElementAtRow(r, c, 9.0);
        // Inside the counts but outside the ragged grid: nothing is written either.
        if (name == "ragged 3x3") {
            m->setElementAtRow(1, 0, 9.0);
            m->setElementAtRow(2, 2, 9.0);
        }
        if (m->matrix()) {
            EXPECT_TRUE(test::sameGrid(*m->matrix(), before)) << name;
        }
    }
}

TEST(Hostile, SubMatrixExtentsThatOverflowGiveNoMatrix) {
    const auto m = Matrix::initWithValue(1.0, 3, 3);
    struct Range {
        int32_t r0, r1, c0, c1;
    };
    for (const Range& r : {Range{kMin, kMax, 0, 1}, Range{0, 1, kMin, kMax}, Range{-1, kMax, 0, 1},
                           Range{kMin, 0, 0, 1}, Range{0, 1, kMin, 1}, Range{kMax, kMin, 0, 1},
                           Range{kMax, kMax, kMax, kMax}, Range{kMin, kMin, kMin, kMin}})
        EXPECT_FALSE(m->getSubMatrixFromRow(r.r0, r.r1, r.c0, r.c1))
            << r.r0 << " " << r.r1 << " " << r.c0 << " " << r.c1;
    // The largest block whose extents fit: one row of a column range at the far edge.
    EXPECT_TRUE(test::sameMatrix(m->getSubMatrixFromRow(kMax - 1, kMax, kMax - 2, kMax), 1, 2,
                                 {{0.0, 0.0}}));
    EXPECT_TRUE(
        test::sameMatrix(m->getSubMatrixFromRow(kMin, kMin + 1, -1, 1), 1, 2, {{0.0, 0.0}}));
}

TEST(Hostile, InsertingPastTheLargestCountGivesNoMatrix) {
    // 0 rows, so the grid is empty however large the column count is.
    const auto wide = Matrix::initWithValue(1.0, 0, kMax);
    EXPECT_FALSE(wide->insertColumn(kList, kMax));
    EXPECT_FALSE(wide->insertColumn(kList, 0));
    const auto row = wide->removeColumnAtIndex(kMax - 1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->columns(), kMax - 1);
}

TEST(Hostile, ShapeTestsWithExtremeCounts) {
    const auto wide = Matrix::initWithValue(1.0, 0, kMax);
    const auto negative = Matrix::initWithValue(1.0, kMin, kMin);
    const auto square = Matrix::initWithValue(1.0, 2, 2);
    EXPECT_FALSE(square->addMatrix(wide));
    EXPECT_FALSE(square->multiplyMatrix(wide));
    EXPECT_FALSE(square->multiplyMatrix(negative));
    EXPECT_TRUE(test::sameMatrix(negative->addMatrix(negative), kMin, kMin, {}));
    // kMin rows times kMin columns: no passes, an empty grid.
    EXPECT_TRUE(test::sameMatrix(negative->multiplyMatrix(negative), kMin, kMin, {}));
    EXPECT_FALSE(wide->multiplyMatrix(wide));  // kMax columns against 0 rows
}

TEST(Hostile, AResultTooLargeForMemoryThrowsBadAlloc) {
    if (!VELKAR_NEW_THROWS) GTEST_SKIP() << "operator new does not throw under AddressSanitizer";
    // Cap the address space so that "too large" means the same on every machine.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit capped = saved;
    capped.rlim_cur = rlim_t{8} << 30;
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < capped.rlim_cur) capped = saved;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    // 0 x kMax transposes to kMax rows of no elements: more row headers than memory holds.
    const auto wide = Matrix::initWithValue(1.0, 0, kMax);
    EXPECT_THROW(wide->transpose(), std::bad_alloc);
    EXPECT_THROW(Matrix::initWithValue(1.0, kMax, kMax), std::bad_alloc);
    // kMax x 0 times 0 x kMax: a kMax x kMax result of zeros.
    EXPECT_THROW(
        Matrix::initWithValue(1.0, kMax, 0)->multiplyMatrix(Matrix::initWithValue(1.0, 0, kMax)),
        std::bad_alloc);
    EXPECT_THROW(Matrix::initWithValue(1.0, 1, 1)->getSubMatrixFromRow(0, kMax, 0, kMax),
                 std::bad_alloc);
    setrlimit(RLIMIT_AS, &saved);
}

// ---------------------------------------------------------------------------------------------
// Hostile files for the loader

// A loaded matrix with exactly these row lengths, every element value.
void expectShape(const MatrixPtr& m, const std::vector<std::size_t>& lengths, double value) {
    ASSERT_TRUE(m);
    ASSERT_EQ(m->rows(), static_cast<int32_t>(lengths.size()));
    ASSERT_EQ(m->columns(), static_cast<int32_t>(lengths[0]));
    const Grid& grid = *m->matrix();
    ASSERT_EQ(grid.size(), lengths.size());
    for (std::size_t r = 0; r < grid.size(); ++r) {
        ASSERT_EQ(grid[r].size(), lengths[r]) << "row " << r;
        for (double x : grid[r])
            ASSERT_TRUE(test::sameBits(x, value)) << "row " << r;
    }
}

TEST(HostileFiles, ManyShortLines) {
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "7\n";
    test::TempFile file(text);
    const MatrixPtr m = Matrix::initWithContentsFromFile(file.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rows(), 200001);
    EXPECT_EQ(m->columns(), 1);
    EXPECT_EQ((*m->matrix())[199999][0], 7.0);
    EXPECT_EQ((*m->matrix())[200000][0], 0.0);  // the final line break's empty line
}

TEST(HostileFiles, OneVeryLongLine) {
    std::string text;
    for (int i = 0; i < 1000000; ++i)
        text += i == 0 ? "-2.5" : "\t-2.5";
    test::TempFile file(text);
    expectShape(Matrix::initWithContentsFromFile(file.path()), {1000000}, -2.5);
}

TEST(HostileFiles, TenMegabytesOfSeparatorsOnly) {
    // Lines of mixed blanks (ASCII and multi-byte), each ended by one of the line breaks.
    const char* const blanks[] = {" ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x8A"};
    const char* const breaks[] = {"\n", "\r", "\xE2\x80\xA8", "\xC2\x85", "\v"};
    std::string text;
    std::vector<std::size_t> lengths{1};
    for (std::size_t line = 0; text.size() < (std::size_t{10} << 20); ++line) {
        for (std::size_t k = 0; k < 300 + line % 7; ++k) {
            text += blanks[(line + k) % std::size(blanks)];
            ++lengths.back();
        }
        text += breaks[line % std::size(breaks)];
        lengths.push_back(1);
    }
    test::TempFile file(text);
    expectShape(Matrix::initWithContentsFromFile(file.path()), lengths, 0.0);
}

TEST(HostileFiles, InvalidUtf8AtEveryPositionGivesNoMatrix) {
    const char* const invalid[] = {
        "\xFF",                  // a byte that never occurs
        "\x80",                  // a continuation byte without a lead
        "\xC3",                  // a lead byte whose continuation is missing
        "\xE2\x82",              // a three-byte sequence cut short
        "\xC0\x80",              // overlong NUL
        "\xE0\x80\xAF",          // overlong '/'
        "\xF0\x82\x82\xAC",      // overlong euro sign
        "\xED\xA0\x80",          // a surrogate, U+D800
        "\xED\xBF\xBF",          // a surrogate, U+DFFF
        "\xF4\x90\x80\x80",      // U+110000, beyond the last code point
        "\xF8\x88\x80\x80\x80",  // a five-byte form
    };
    // Where it stands: the very start, inside a token, right after a blank, at a line's start,
    // right after a multi-byte separator, and at the very end.
    const std::pair<std::string, std::string> around[] = {
        {"", " 1 2"},   {"1", "2 3"},           {"1 ", "2"},
        {"1 2\n", "3"}, {"1\xE2\x80\xA8", "2"}, {"1 2\n3 4", ""}};
    for (const char* bad : invalid)
        for (const auto& [before, after] : around) {
            test::TempFile file(before + bad + after);
            EXPECT_FALSE(Matrix::initWithContentsFromFile(file.path()))
                << "bytes " << ::testing::PrintToString(before + bad + after);
        }
}

TEST(HostileFiles, PathsThatCannotBeReadGiveNoMatrix) {
    for (const char* path : {"", "/", "/tmp", "/nonexistent/velkar/matrix.txt", "/proc/self/mem"})
        EXPECT_FALSE(Matrix::initWithContentsFromFile(path)) << path;
}

}  // namespace
}  // namespace velkar
