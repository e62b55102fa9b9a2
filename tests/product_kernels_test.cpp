// The product's register-tile kernels of every set on their own, against the plain loop of their
// contract (kernels/product.h) at each set's tile shape: whole tiles fresh and continued, every
// partial tile, A read in place, A and B read in place, and the packing of a column panel. C lies
// in a wider buffer whose other elements hold a marker, so a write outside the tile shows. A set
// this CPU cannot run reports itself skipped.
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "Velkar/kernels/kernel_set.h"
#include "test_util.h"

namespace velkar {
namespace {

using kernels::ProductKernel;
using test::sameBits;
using test::SpecialValues;

constexpr double kMarker = -7.25e77;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Tiles {
    const char* name;
    bool (*supported)() noexcept;
    ProductKernel kernel;
    std::size_t mr, nr;
};

// A case's parameter as the test lists show it: the set's name, not its bytes.
void PrintTo(const Tiles& tiles, std::ostream* out) {
    *out << tiles.name;
}

std::vector<Tiles> tileSets() {
    std::vector<Tiles> tiles;
    for (const kernels::KernelSet& set : kernels::kernelSets())
        tiles.push_back({set.name, set.supported, set.product, set.geometry.mr, set.geometry.nr});
    return tiles;
}

class ProductTiles : public ::testing::TestWithParam<Tiles> {
protected:
    void SetUp() override {
        if (!GetParam().supported())
            GTEST_SKIP() << "this CPU or its operating system lacks the instruction set of "
                         << GetParam().name;
    }
};

// C: rows x columns of a buffer twice as wide and two rows taller, the rest the marker.
struct TileOfC {
    std::size_t width;
    std::vector<double> buffer;
    std::vector<double*> rows;
    TileOfC(std::size_t mr, std::size_t nr, SpecialValues& v, std::size_t r, std::size_t c)
        : width(2 * nr), buffer((mr + 2) * width, kMarker) {
        for (std::size_t i = 0; i < mr; ++i)
            rows.push_back(buffer.data() + (i + 1) * width + nr / 2);
        for (std::size_t i = 0; i < r; ++i)
            for (std::size_t j = 0; j < c; ++j)
                rows[i][j] = v();
    }
};

// Each element: s = (accumulate ? c : +0.0), then s = b * a + s for k ascending.
std::vector<double> expectedTile(const TileOfC& start, std::size_t depth,
                                 const std::vector<double>& a, const std::vector<double>& b,
                                 std::size_t mr, std::size_t nr, std::size_t rows,
                                 std::size_t columns, bool accumulate) {
    std::vector<double> out = start.buffer;
    const std::size_t offset = static_cast<std::size_t>(start.rows[0] - start.buffer.data());
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < columns; ++j) {
            double& c = out[offset + r * start.width + j];
            double s = accumulate ? c : 0.0;
            for (std::size_t k = 0; k < depth; ++k) {
                const double p = b[k * nr + j] * a[k * mr + r];
                s = p + s;
            }
            c = s;
        }
    return out;
}

::testing::AssertionResult sameBuffer(const std::vector<double>& actual,
                                      const std::vector<double>& expected) {
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!sameBits(actual[i], expected[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": got " << actual[i] << ", expected " << expected[i];
    return ::testing::AssertionSuccess();
}

TEST_P(ProductTiles, EveryPartialTileFreshAndContinued) {
    const Tiles& t = GetParam();
    SpecialValues v(71);
    for (const std::size_t depth : {0, 1, 2, 5, 9})
        for (std::size_t rows = 1; rows <= t.mr; ++rows)
            for (std::size_t columns = 1; columns <= t.nr; ++columns)
                for (const bool accumulate : {false, true}) {
                    std::vector<double> a(depth * t.mr), b(depth * t.nr);
                    for (double& x : a)
                        x = v();
                    for (double& x : b)
                        x = v();
                    TileOfC c(t.mr, t.nr, v, rows, columns);
                    const auto expected =
                        expectedTile(c, depth, a, b, t.mr, t.nr, rows, columns, accumulate);
                    if (rows == t.mr && columns == t.nr)
                        t.kernel.tile(depth, a.data(), b.data(), c.rows.data(), accumulate);
                    else
                        t.kernel.edge(depth, a.data(), b.data(), c.rows.data(), accumulate, rows,
                                      columns);
                    ASSERT_TRUE(sameBuffer(c.buffer, expected))
                        << rows << " x " << columns << ", depth " << depth
                        << (accumulate ? ", continued" : ", fresh");
                }
}

// A read in place: each row of A its own vector of exactly depth values, so that a read past a
// row's end is caught by the sanitizers.
TEST_P(ProductTiles, DirectTilesReadARowsInPlace) {
    const Tiles& t = GetParam();
    SpecialValues v(73);
    for (const std::size_t depth : {1, 3, 4, 17})
        for (std::size_t rows = 1; rows <= t.mr; ++rows)
            for (std::size_t columns = 1; columns <= t.nr; ++columns) {
                std::vector<std::vector<double>> rowsOfA(t.mr, std::vector<double>(depth));
                std::vector<double> a(depth * t.mr, 0.0), b(depth * t.nr);
                std::vector<const double*> starts;
                for (std::size_t r = 0; r < t.mr; ++r) {
                    for (std::size_t k = 0; k < depth; ++k)
                        a[k * t.mr + r] = rowsOfA[r][k] = v();
                    starts.push_back(rowsOfA[r].data());
                }
                for (double& x : b)
                    x = v();
                TileOfC c(t.mr, t.nr, v, 0, 0);
                const auto expected =
                    expectedTile(c, depth, a, b, t.mr, t.nr, rows, columns, false);
                if (rows == t.mr && columns == t.nr)
                    t.kernel.directTile(depth, starts.data(), b.data(), c.rows.data());
                else
                    t.kernel.directEdge(depth, starts.data(), b.data(), c.rows.data(), rows,
                                        columns);
                ASSERT_TRUE(sameBuffer(c.buffer, expected))
                    << rows << " x " << columns << ", depth " << depth;
            }
}

// Rows read in place by the kernels, with the packed copy of the part a tile reads (group after
// group of width values, 0.0 past the part) and where each row's part starts.
struct RowsInPlace {
    std::vector<std::vector<double>> rows;
    std::vector<double> packed;
    std::vector<const double*> starts;
};

// rows rows of A of depth values each, packed as a tile of mr rows reads them.
RowsInPlace rowsOfAInPlace(SpecialValues& v, std::size_t rows, std::size_t depth, std::size_t mr) {
    RowsInPlace a{std::vector<std::vector<double>>(rows, std::vector<double>(depth)),
                  std::vector<double>(depth * mr, 0.0),
                  {}};
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t k = 0; k < depth; ++k)
            a.packed[k * mr + r] = a.rows[r][k] = v();
        a.starts.push_back(a.rows[r].data());
    }
    return a;
}

// depth rows of B that end at the tile's last column (column + columns values each), packed as
// a tile of nr columns from column on reads them.
RowsInPlace rowsOfBInPlace(SpecialValues& v, std::size_t depth, std::size_t column,
                           std::size_t columns, std::size_t nr) {
    RowsInPlace b{std::vector<std::vector<double>>(depth, std::vector<double>(column + columns)),
                  std::vector<double>(depth * nr, 0.0),
                  {}};
    for (std::size_t k = 0; k < depth; ++k) {
        for (double& x : b.rows[k])
            x = v();
        for (std::size_t j = 0; j < columns; ++j)
            b.packed[k * nr + j] = b.rows[k][column + j];
        b.starts.push_back(b.rows[k].data() + column);
    }
    return b;
}

// Both read in place: each row of A exactly depth values and each row of B ending at the tile's
// last column, so that a read past either is caught by the sanitizers; the tile's columns start
// inside B's rows.
TEST_P(ProductTiles, InPlaceTilesReadRowsOfAAndBWhereTheyAre) {
    const Tiles& t = GetParam();
    if (t.kernel.inPlace == nullptr)
        GTEST_SKIP() << t.name << " has no kernel that reads B in place (its products pack B)";
    SpecialValues v(79);
    constexpr std::size_t kColumn = 5;
    for (const std::size_t depth : {1, 3, 4, 17})
        for (std::size_t rows = 1; rows <= t.mr; ++rows)
            for (std::size_t columns = 1; columns <= t.nr; ++columns) {
                const RowsInPlace a = rowsOfAInPlace(v, rows, depth, t.mr);
                const RowsInPlace b = rowsOfBInPlace(v, depth, kColumn, columns, t.nr);
                TileOfC c(t.mr, t.nr, v, 0, 0);
                const auto expected =
                    expectedTile(c, depth, a.packed, b.packed, t.mr, t.nr, rows, columns, false);
                t.kernel.inPlace(depth, a.starts.data(), b.starts.data(), c.rows.data(), rows,
                                 columns);
                ASSERT_TRUE(sameBuffer(c.buffer, expected))
                    << rows << " x " << columns << ", depth " << depth;
            }
}

// The packing in-place kernel: its tile as the in-place one computes it, and the panel it packs
// on the way, read back by the direct kernels for a second tile of A, as a packed panel of the
// same columns would be. B's rows end at the tile's last column, as above; the packed buffer
// starts as NaN, so a lane the direct kernels use but the packing did not write shows.
TEST_P(ProductTiles, PackingInPlaceTilesPackThePanelTheyRead) {
    const Tiles& t = GetParam();
    if (t.kernel.inPlacePacking == nullptr)
        GTEST_SKIP() << t.name << " has no kernel that packs B while reading it in place";
    SpecialValues v(83);
    constexpr std::size_t kColumn = 3;
    for (const std::size_t depth : {1, 2, 5, 17})
        for (std::size_t rows = 1; rows <= t.mr; ++rows)
            for (std::size_t columns = 1; columns <= t.nr; ++columns) {
                const RowsInPlace b = rowsOfBInPlace(v, depth, kColumn, columns, t.nr);
                std::vector<double> packed(depth * t.nr, kNaN);
                // The first tile (rows of A in place, as many as the tile has), then a whole
                // second one from the packed panel.
                for (const bool first : {true, false}) {
                    const std::size_t height = first ? rows : t.mr;
                    const RowsInPlace a = rowsOfAInPlace(v, height, depth, t.mr);
                    TileOfC c(t.mr, t.nr, v, 0, 0);
                    const auto expected = expectedTile(c, depth, a.packed, b.packed, t.mr, t.nr,
                                                       height, columns, false);
                    if (first)
                        t.kernel.inPlacePacking(depth, a.starts.data(), b.starts.data(),
                                                c.rows.data(), height, columns, packed.data());
                    else if (columns == t.nr)
                        t.kernel.directTile(depth, a.starts.data(), packed.data(), c.rows.data());
                    else
                        t.kernel.directEdge(depth, a.starts.data(), packed.data(), c.rows.data(),
                                            height, columns);
                    ASSERT_TRUE(sameBuffer(c.buffer, expected))
                        << (first ? "packing " : "packed ") << height << " x " << columns
                        << ", depth " << depth;
                }
                for (std::size_t k = 0; k < depth; ++k)
                    for (std::size_t j = 0; j < columns; ++j)
                        ASSERT_TRUE(sameBits(packed[k * t.nr + j], b.packed[k * t.nr + j]))
                            << "group " << k << ", column " << j << " of " << columns;
            }
}

// Every group holds the block's columns that the row has, then zeros; nothing past a row's
// length is read (NaN there would show).
TEST_P(ProductTiles, PanelPacksTheBlockAndZerosTheRest) {
    const Tiles& t = GetParam();
    std::vector<std::vector<double>> rows;
    for (const std::size_t length : {0, 1, 7, 9, 16, 23, 24, 25, 30, 47, 48, 60}) {
        std::vector<double> row(length + 4, kNaN);
        for (std::size_t j = 0; j < length; ++j)
            row[j] = 1.0 + static_cast<double>(j) + 100.0 * static_cast<double>(rows.size());
        rows.push_back(row);
    }
    std::vector<const double*> starts;
    std::vector<std::size_t> lengths;
    for (const auto& row : rows) {
        starts.push_back(row.data());
        lengths.push_back(row.size() - 4);
    }
    for (const std::size_t column0 : {std::size_t{0}, std::size_t{3}, t.nr, 2 * t.nr})
        for (std::size_t columns = 1; columns <= t.nr; ++columns) {
            std::vector<double> out(rows.size() * t.nr, kMarker);
            t.kernel.panel(starts.data(), lengths.data(), rows.size(), column0, columns,
                           out.data());
            for (std::size_t k = 0; k < rows.size(); ++k)
                for (std::size_t j = 0; j < t.nr; ++j) {
                    const std::size_t column = column0 + j;
                    const double expected =
                        j < columns && column < lengths[k] ? rows[k][column] : 0.0;
                    ASSERT_TRUE(sameBits(out[k * t.nr + j], expected))
                        << "row " << k << ", column " << column << " of " << column0 << " + "
                        << columns;
                }
        }
}

INSTANTIATE_TEST_SUITE_P(Sets, ProductTiles, ::testing::ValuesIn(tileSets()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkar
