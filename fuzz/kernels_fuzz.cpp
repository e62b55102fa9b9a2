// Every kernel against the plain versions, bit for bit, on shapes, block sizes and values decoded
// from the input: the product's tile and edge kernels through the blocking driver (ragged rows
// included) and larger products read in place, the determinant's level steps, and the elimination's
// factorisation, solve and inverse with each set's kernels.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "Velkar/drivers/elimination.h"
#include "Velkar/drivers/minors.h"
#include "Velkar/drivers/product.h"
#include "Velkar/kernels/kernel_set.h"
#include "Velkar/kernels/minors.h"
#include "fuzz_util.h"
#include "oracle/determinant.h"
#include "oracle/elimination.h"
#include "oracle/product.h"

namespace velkar::fuzz {
namespace {

constexpr double kMarker = -12345.678;

// A rows x columns grid whose rows may be cut short.
Grid makeGrid(Bytes& in, std::size_t rows, std::size_t columns) {
    Grid g(rows, Row(columns));
    const bool ragged = in.byte() % 4 == 0;
    for (auto& row : g) {
        for (auto& x : row)
            x = in.value();
        if (ragged && in.byte() % 3 == 0) row.resize(in.byte() % (columns + 1));
    }
    return g;
}

// Values for the larger products below, whose elements far outnumber an input's bytes: drawn
// from a generator that the input seeds, one in four of them special (signed zeros, infinities,
// NaN, the extremes, a subnormal), the rest of varied magnitudes.
class Generated {
public:
    explicit Generated(Bytes& in) {
        uint64_t seed = 0;
        for (int i = 0; i < 8; ++i)
            seed = (seed << 8) | in.byte();
        rng_.seed(seed);
    }
    double operator()() {
        static constexpr double kSpecial[] = {0.0,
                                              -0.0,
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity(),
                                              std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::max(),
                                              -std::numeric_limits<double>::max(),
                                              std::numeric_limits<double>::denorm_min()};
        const uint64_t r = rng_();
        if (r % 4 == 0) return kSpecial[(r >> 8) % std::size(kSpecial)];
        const double unit = static_cast<double>(r >> 11) * 0x1p-53 - 0.5;
        return std::ldexp(unit, static_cast<int>((r >> 2) % 61) - 30);
    }

private:
    std::mt19937_64 rng_;
};

// a (a.size() x depth) times b (depth = b.size() rows, n columns) through the blocking driver with
// every set, at the blocks blocksFor(set) gives, against the plain product.
template <class BlocksFor>
void checkEverySet(const Grid& a, const Grid& b, std::size_t n, const BlocksFor& blocksFor) {
    const std::size_t m = a.size(), depth = b.size();
    const auto left =
        Matrix::initWithValue(0.0, static_cast<int32_t>(m), static_cast<int32_t>(depth));
    *left->matrix() = a;
    const auto right =
        Matrix::initWithValue(0.0, static_cast<int32_t>(depth), static_cast<int32_t>(n));
    *right->matrix() = b;
    const MatrixPtr expected = oracle::multiplyMatrix(*left, right);

    std::vector<std::span<const double>> aRows(a.begin(), a.end());
    std::vector<std::span<const double>> bRows(b.begin(), b.end());
    for (const kernels::KernelSet* set : kernels::availableKernelSets()) {
        Grid c(m, Row(n, kMarker));
        std::vector<double*> cRows;
        for (auto& row : c)
            cRows.push_back(row.data());
        drivers::multiply(*set, aRows, bRows, n, cRows, blocksFor(*set));
        expectSameGrid(c, *expected->matrix(), set->name);
    }
}

// A product at the default blocks, where small products are read in place: up to 40 rows (several
// tile rows) and 60 columns, 60 to 170 steps of k (past 64 the widest set packs B as its first tile
// row reads it), against the plain loop with every set.
void checkProductInPlace(Bytes& in) {
    const std::size_t m = 1 + in.byte() % 40, depth = 60 + in.byte() % 111, n = 1 + in.byte() % 60;
    Generated value(in);
    Grid a(m, Row(depth)), b(depth, Row(n));
    for (Grid* g : {&a, &b})
        for (Row& row : *g)
            for (double& x : row)
                x = value();
    checkEverySet(a, b, n, [](const kernels::KernelSet&) { return drivers::ProductBlocking{}; });
}

void checkProduct(Bytes& in) {
    const std::size_t m = in.byte() % 20, depth = in.byte() % 20, n = in.byte() % 20;
    Grid a = makeGrid(in, m, depth);
    Grid b = makeGrid(in, depth, n);
    const std::size_t rowTiles = 1 + in.byte() % 3;
    const std::size_t depthBlock = 1 + in.byte() % 7;
    const std::size_t columnTiles = 1 + in.byte() % 3;
    checkEverySet(a, b, n, [&](const kernels::KernelSet& set) {
        return drivers::ProductBlocking{set.geometry.mr * rowTiles, depthBlock,
                                        set.geometry.nr * columnTiles};
    });
    // An input that goes on may ask for a larger product read in place too (one that ends here
    // reads 0 and does not, so the corpus keeps its meaning).
    if (in.byte() % 4 == 1) checkProductInPlace(in);
}

// The determinant and every minor of an n x n matrix (n <= 6, cheap for the recursion) through the
// level steps of each instruction set and low-group size, against the recursion.
void checkDeterminant(Bytes& in) {
    const int n = in.byte() % 7;
    const int lowColumns = in.byte() % (kernels::kLowColumns + 1);
    std::vector<double> a(static_cast<std::size_t>(n * n));
    for (auto& x : a)
        x = in.value();
    const auto m = Matrix::initWithValue(0.0, n, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            m->setElementAtRow(r, c, a[static_cast<std::size_t>(r * n + c)]);
    const double expected = oracle::getDeterminant(m);
    std::vector<double> expectedMinors(a.size());
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            expectedMinors[static_cast<std::size_t>(r * n + c)] =
                oracle::getDeterminant(oracle::minorOf(m, r, c));
    for (const kernels::KernelSet* set : kernels::availableKernelSets()) {
        if (!sameBits(drivers::expansionDeterminant(a, n, set->expandLevel, lowColumns), expected))
            fail("expansionDeterminant");
        std::vector<double> minors(a.size(), kMarker);
        if (!sameBits(drivers::expansionMinors(a, n, minors, set->expandLevel, lowColumns),
                      expected))
            fail("expansionMinors: determinant");
        for (std::size_t i = 0; i < minors.size(); ++i)
            if (!sameBits(minors[i], expectedMinors[i])) fail("expansionMinors: minor");
    }
}

// The factorisation of an n x n matrix (n <= 40) at a small blocking, the solve of up to 40
// right-hand sides and the inverse, with each set's kernels, against the plain loops.
void checkElimination(Bytes& in) {
    const std::size_t n = in.byte() % 41, m = in.byte() % 41;
    drivers::EliminationBlocking blocking;
    blocking.panel = 1 + in.byte() % 24;
    blocking.leaf = 1 + in.byte() % 9;
    blocking.depth = 1 + in.byte() % 9;
    std::vector<double> a(n * n), b(n * m);
    for (double& x : a)
        x = in.value();
    for (double& x : b)
        x = in.value();
    std::vector<double> plain = a;
    std::vector<std::size_t> perm;
    const auto swaps = oracle::eliminate(plain, n, perm);
    const auto expectedX = oracle::solve(a, n, b, m);
    const auto expectedInverse = oracle::inverseByElimination(a, n);
    for (const kernels::KernelSet* set : kernels::availableKernelSets()) {
        std::vector<double> lu = a;
        std::vector<std::size_t> pivots(n);
        const auto outcome = drivers::factorLu(*set, lu.data(), n, n, pivots.data(), blocking);
        if (outcome.singular != !swaps) fail("factorLu: singular");
        if (!swaps) continue;
        if (outcome.swaps != *swaps) fail("factorLu: swaps");
        for (std::size_t i = 0; i < lu.size(); ++i)
            if (!sameBits(lu[i], plain[i])) fail("factorLu: factors");
        std::vector<double> x = b;
        drivers::solveLu(set->elimination, lu.data(), n, n, pivots.data(), x.data(), m, m);
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!sameBits(x[i], (*expectedX)[i])) fail("solveLu");
        std::vector<double> inverse(n * n, kMarker);
        drivers::invertLu(set->elimination, lu.data(), n, n, pivots.data(), inverse.data(), n);
        for (std::size_t i = 0; i < inverse.size(); ++i)
            if (!sameBits(inverse[i], (*expectedInverse)[i])) fail("invertLu");
    }
}

}  // namespace
}  // namespace velkar::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    velkar::fuzz::Bytes in(data, size);
    switch (in.byte() % 3) {
        case 0:
            velkar::fuzz::checkProduct(in);
            break;
        case 1:
            velkar::fuzz::checkDeterminant(in);
            break;
        default:
            velkar::fuzz::checkElimination(in);
            break;
    }
    return 0;
}
