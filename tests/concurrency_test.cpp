// Eight threads read one matrix at once while nobody writes it (elements, the live grid, product,
// statistics, determinant, inverse): every reader sees the same results as a single reader. Built
// and run under ThreadSanitizer by `make tsan`.
#include <atomic>
#include <thread>
#include <vector>

#include "Velkar/Matrix.h"
#include "test_util.h"

namespace velkar {
namespace {

// Takes a single-threaded reading of a matrix as the reference, then lets the threads repeat the
// same calls and compares what they saw after joining them. A second test checks lifetime instead:
// threads fetch the grid while the owners of its matrix let go. In both, each thread writes only
// its own slot of a vector sized beforehand, so the results need no lock.
constexpr int kThreads = 8;
constexpr int kRounds = 20;

// What one reader computes from the shared matrix.
struct Reading {
    Grid elements;
    Grid product;
    std::vector<Number> statistics;
    Number determinant;
    Grid inverse;
};

Reading read(const MatrixPtr& m) {
    Reading out;
    GridPtr grid = m->matrix();
    out.elements = *grid;
    // Overwrites the copy taken from the live grid with values from the element getter, so both
    // access paths run; an element reported as absent becomes -1.0.
    for (int32_t r = 0; r < m->rows(); ++r)
        for (int32_t c = 0; c < m->columns(); ++c)
            out.elements[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
                m->getElementAtRow(r, c).value_or(-1.0);
    out.product = *m->multiplyMatrix(m)->matrix();
    // One index serves rows and columns, so the matrix must be square; 9 x 9 gives 9 * 4 = 36
    // statistics.
    for (int32_t i = 0; i < m->rows(); ++i) {
        out.statistics.push_back(m->sumRowAtIndex(i));
        out.statistics.push_back(m->meanAtColumnIndex(i));
        out.statistics.push_back(m->standardDevAtRowIndex(i));
        out.statistics.push_back(m->standardDevAtColumnIndex(i));
    }
    out.determinant = m->getDeterminant();
    // Without an inverse the grid stays empty, and two such readings compare equal.
    if (const MatrixPtr inverse = m->inverse()) out.inverse = *inverse->matrix();
    return out;
}

void expectSame(const Reading& a, const Reading& b) {
    EXPECT_TRUE(test::sameGrid(a.elements, b.elements));
    EXPECT_TRUE(test::sameGrid(a.product, b.product));
    // Must stop here on a mismatch, since the loop indexes b by the size of a.
    ASSERT_EQ(a.statistics.size(), b.statistics.size());
    for (std::size_t i = 0; i < a.statistics.size(); ++i)
        EXPECT_TRUE(test::sameNumber(a.statistics[i], b.statistics[i]));
    EXPECT_TRUE(test::sameNumber(a.determinant, b.determinant));
    EXPECT_TRUE(test::sameGrid(a.inverse, b.inverse));
}

TEST(ConcurrentReaders, SeeWhatOneReaderSees) {
    test::SpecialValues values(99, 0.1);
    const MatrixPtr m = Matrix::initWithArray(values.grid(9, 9), 9, 9);
    const Reading expected = read(m);

    std::atomic<bool> go{false};
    std::vector<Reading> seen(kThreads);
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t)
        readers.emplace_back([&, t] {
            // Holds the threads until all have been created, so that their reads overlap.
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round)
                seen[t] = read(m);
        });
    go = true;
    for (auto& r : readers)
        r.join();
    for (const auto& s : seen)
        expectSame(s, expected);
}

TEST(ConcurrentReaders, TakeTheLiveGridWhileItsMatrixGoesAway) {
    MatrixPtr m = Matrix::initWithValue(3.0, 4, 4);
    std::vector<GridPtr> grids(kThreads);
    std::vector<std::thread> readers;
    {
        const MatrixPtr shared = m;  // every reader holds its own share of the matrix
        for (int t = 0; t < kThreads; ++t)
            readers.emplace_back([&grids, t, local = shared] { grids[t] = local->matrix(); });
    }
    // With shared already out of scope, only the threads' copies still own the matrix, and it goes
    // away with the last of them. From then on the grids are reachable through the stored GridPtr
    // alone.
    m.reset();
    for (auto& r : readers)
        r.join();
    for (const auto& g : grids) {
        ASSERT_NE(g, nullptr);
        EXPECT_EQ((*g)[3][3], 3.0);
    }
}

}  // namespace
}  // namespace velkar
