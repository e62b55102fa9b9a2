// velkar::Mat: a matrix of doubles as a value, with operators and exceptions.
//
// Mat is a thin, header-only layer over Matrix. It holds one MatrixPtr that is never null, and
// every operator and method is one call of a Matrix member: Mat adds no arithmetic of its own, so
// every result is the Matrix member's, bit for bit, at no cost beyond the call.
//
//     velkar::Mat x{{1, 2}, {3, 4}, {5, 6}};
//     velkar::Mat y{{1}, {2}, {3}};
//     velkar::Mat beta = (x.transpose() * x).solve(x.transpose() * y);
//     std::cout << beta;                       // one row a line, each value's shortest exact text
//
// Values, not references. A copy copies the grid; a move moves it and leaves the source 0 x 0.
// Every operator returns a new, fully computed Mat (no expression templates: fusing two steps
// would change their roundings, and a result held under auto never dangles), and the compound
// assignments (+=, -=, *=) make a new grid too and then replace this Mat's.
//
// Errors throw, where Matrix returns null. Where a call gives no result, Mat tests the shapes:
// shapes that do not fit are a ShapeError (a std::invalid_argument naming the operation and the
// shapes, "multiply: 2 × 3 and 2 × 3"), and a null result with fitting shapes is a SingularError
// (a std::domain_error). A call that succeeds thus pays for no test but its null check. An index
// out of range is std::out_of_range; a text file that cannot be read or written is a TextFileError
// carrying the library's TextError; std::bad_alloc passes through.
//
// Counts and indices are Mat::Index (std::ptrdiff_t), so no index is cut short on its way to the
// check; a count above INT32_MAX, the most a Matrix holds, is a ShapeError.
//
// Threads: as for Matrix. Several threads may call const members of one Mat at once; a Mat that
// one thread changes is used by that thread alone.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Velkar/Matrix.h"

#if __has_attribute(noipa)
#define VELKAR_MAT_OUT_OF_LINE __attribute__((noipa))
#else
#define VELKAR_MAT_OUT_OF_LINE __attribute__((noinline))
#endif

namespace velkar {

// Shapes that do not fit an operation, or counts a matrix cannot have. The message names the
// operation and the shapes: "multiply: 2 × 3 and 2 × 3", "inverse: 2 × 3 is not square".
class ShapeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A singular matrix given to solve, inverse or exactInverse.
class SingularError : public std::domain_error {
public:
    using std::domain_error::domain_error;
};

// A text file that could not be read or written, with the library's account of why. what() is
// "PATH:LINE:COLUMN: MESSAGE", with the offending text in quotes when there is some, and without
// LINE or COLUMN where the fault has no place ("data.csv: No such file or directory"). Text read
// from a string is named "<string>". Copies share the details and never throw.
class TextFileError : public std::runtime_error {
public:
    TextFileError(const std::string& path, const Matrix::TextError& error)
        : std::runtime_error(describe(path, error)),
          detail_(std::make_shared<const Detail>(Detail{path, error})) {}

    // The path as given (or "<string>").
    const std::string& path() const noexcept { return detail_->path; }
    // Kind, message, line, column, offset, field and text, as the Matrix text functions fill them.
    const Matrix::TextError& error() const noexcept { return detail_->error; }
    int64_t line() const noexcept { return detail_->error.line; }
    int64_t column() const noexcept { return detail_->error.column; }

private:
    struct Detail {
        std::string path;
        Matrix::TextError error;
    };

    static std::string describe(const std::string& path, const Matrix::TextError& error) {
        std::string text = path;
        if (error.line > 0) text.append(":").append(std::to_string(error.line));
        if (error.line > 0 && error.column > 0)
            text.append(":").append(std::to_string(error.column));
        text.append(": ").append(error.message.empty() ? "text error" : error.message);
        if (!error.text.empty()) text.append(" \"").append(error.text).append("\"");
        return text;
    }

    std::shared_ptr<const Detail> detail_;
};

class Mat {
public:
    using Index = std::ptrdiff_t;
    class RowIterator;
    class RowRange;

    // ---------------------------------------------------------------------------------------
    // Construction

    // The 0 x 0 matrix. Never throws: every default and moved-from Mat shares one 0 x 0 matrix,
    // made on first use.
    Mat() noexcept : m_(emptyMatrix()) {}

    // A matrix from nested lists, one inner list a row: Mat{{1, 2}, {3, 4}} is 2 x 2, Mat{{1, 2}}
    // is 1 x 2, Mat{{1}, {2}} is 2 x 1. A row of another length than the first is a ShapeError
    // ("Mat: row 1 has 1 value, row 0 has 2"). (Mat{} is the 0 x 0 default.)
    Mat(std::initializer_list<std::initializer_list<double>> rows) : m_(fromLists(rows)) {}

    // A rows x columns matrix filled with fill; Mat{2, 3}, with no inner braces, is this 2 x 3 of
    // zeros too. A negative count, or one above INT32_MAX, is a ShapeError.
    Mat(Index rows, Index columns, double fill = 0.0)
        : m_(Matrix::initWithValue(fill, checkedCount(rows, rows, columns, "Mat"),
                                   checkedCount(columns, rows, columns, "Mat"))) {}

    // Takes matrix in without copying it when its grid is full: then the Mat and every other
    // holder of matrix share one grid, and a write through either is seen by both (copy the Mat
    // for a grid of its own). When the grid lacks elements (a ragged file, rows cut short through
    // matrix(), a matrix made by init()), the Mat holds a copy padded with the 0.0 that every
    // Matrix operation reads there; elements beyond columns() are ignored. A null matrix is a
    // std::invalid_argument, a negative count a ShapeError.
    explicit Mat(MatrixPtr matrix) : m_(full(std::move(matrix))) {}

    // The n x n identity: 1.0 on the diagonal, +0.0 elsewhere.
    static Mat identity(Index n) {
        Mat m(n, n);
        Grid& grid = *m.m_->matrix();
        for (std::size_t i = 0; i < grid.size(); ++i)
            grid[i][i] = 1.0;
        return m;
    }

    // A rows x columns matrix from values in row-major order: element (i, j) is
    // values[i * columns + j]. values.size() must be rows * columns (else a ShapeError).
    static Mat fromRowMajor(std::span<const double> values, Index rows, Index columns) {
        checkSize(values.size(), rows, columns, "fromRowMajor");
        return fromStrided(values.data(), rows, columns, columns, 1);
    }

    // A rows x columns matrix from values in column-major order (Eigen's and Armadillo's default
    // storage, Fortran's): element (i, j) is values[j * rows + i]. values.size() must be
    // rows * columns (else a ShapeError).
    static Mat fromColumnMajor(std::span<const double> values, Index rows, Index columns) {
        checkSize(values.size(), rows, columns, "fromColumnMajor");
        return fromStrided(values.data(), rows, columns, 1, rows);
    }

    // A rows x columns matrix copied from a strided view: element (i, j) is
    // data[i * rowStride + j * columnStride], strides counted in doubles (numpy's strides, which
    // count bytes, divided by 8), either of them zero or negative. This covers row-major storage
    // (columns, 1), column-major storage with a leading dimension ld (1, ld), a block of a larger
    // array, and a transposed view (a row-major rows x columns array read as columns x rows with
    // strides (1, columns)). Nothing is read when rows or columns is 0. The caller promises that
    // every element so addressed is readable; a null data with elements to read, or strides whose
    // offsets overflow, is a std::invalid_argument.
    static Mat fromStrided(const double* data, Index rows, Index columns, Index rowStride,
                           Index columnStride) {
        checkedCount(rows, rows, columns, "fromStrided");
        checkedCount(columns, rows, columns, "fromStrided");
        if (rows == 0 || columns == 0) return Mat(rows, columns);
        if (data == nullptr) throw std::invalid_argument("fromStrided: no data");
        Index far = 0;
        if (__builtin_mul_overflow(rows - 1, rowStride, &far) ||
            __builtin_mul_overflow(columns - 1, columnStride, &far) ||
            __builtin_add_overflow((rows - 1) * rowStride, (columns - 1) * columnStride, &far))
            throw std::invalid_argument("fromStrided: the strides overflow");
        Mat m(rows, columns);
        copyStrided(*m.m_->matrix(), data, rows, columns, rowStride, columnStride);
        return m;
    }

    // The matrix in the text file at path, read strictly by Matrix::readText under format: every
    // row the same length, every value wholly a number. Any fault is a TextFileError with the
    // file, line and column. For the permissive loader, wrap Matrix::initWithContentsFromFile.
    static Mat readText(const std::string& path, const Matrix::TextFormat& format = {}) {
        Matrix::TextError error;
        MatrixPtr m = Matrix::readText(path, format, &error);
        if (!m) throw TextFileError(path, error);
        return Mat(std::move(m), Adopt{});
    }
    // The same rules applied to text in memory; the error's path is "<string>".
    static Mat readTextFromString(std::string_view text, const Matrix::TextFormat& format = {}) {
        Matrix::TextError error;
        MatrixPtr m = Matrix::readTextFromString(text, format, &error);
        if (!m) throw TextFileError("<string>", error);
        return Mat(std::move(m), Adopt{});
    }

    // Copies the grid: the copy and this Mat share nothing.
    Mat(const Mat& other)
        : m_(Matrix::initWithArray(*other.m_->matrix(), other.m_->rows(), other.m_->columns())) {}
    // Moves the grid; other is left 0 x 0.
    Mat(Mat&& other) noexcept : m_(std::exchange(other.m_, emptyMatrix())) {}
    Mat& operator=(const Mat& other) {
        if (this != &other) {
            Mat copy(other);
            m_.swap(copy.m_);
        }
        return *this;
    }
    // Moves the grid; other is left with this Mat's former grid or 0 x 0.
    Mat& operator=(Mat&& other) noexcept {
        m_.swap(other.m_);
        return *this;
    }
    ~Mat() = default;

    // ---------------------------------------------------------------------------------------
    // Shape, elements, rows

    Index rows() const noexcept { return m_->rows(); }
    Index columns() const noexcept { return m_->columns(); }
    // rows() * columns().
    Index size() const noexcept { return rows() * columns(); }

    // Element (row, column); outside [0, rows()) x [0, columns()) a std::out_of_range.
    double operator()(Index row, Index column) const& {
        checkIndex(row, column);
        const Number x =
            m_->getElementAtRow(static_cast<int32_t>(row), static_cast<int32_t>(column));
        if (!x) throw cutShort(row, "Mat");
        return *x;
    }
    // Element (row, column) for writing; outside the shape a std::out_of_range. The reference
    // lives as long as this Mat's grid: until the Mat is assigned to, changed by +=, -=, *=,
    // moved from or destroyed. Each call takes the live grid from the Matrix (a reference count
    // taken and dropped), a few times the cost of the read above; on a non-const Mat reads come
    // here too. For many elements, writableRow(i) takes the grid once a row.
    double& operator()(Index row, Index column) & {
        checkIndex(row, column);
        Grid& grid = *m_->matrix();
        const auto r = static_cast<std::size_t>(row);
        const auto c = static_cast<std::size_t>(column);
        if (r >= grid.size() || c >= grid[r].size()) throw cutShort(row, "Mat");
        return grid[r][c];
    }

    // Row i as a span of columns() doubles; for i outside [0, rows()) a std::out_of_range. The
    // span lives as the reference of operator() does (and is not offered on a temporary Mat,
    // whose grid goes at the end of the statement).
    std::span<const double> row(Index i) const& {
        if (i < 0 || i >= rows())
            throw std::out_of_range("row: " + std::to_string(i) + " is outside " + shape(*this));
        return std::span<const double>(liveRow(i, "row").data(),
                                       static_cast<std::size_t>(columns()));
    }
    std::span<const double> row(Index i) const&& = delete;
    // Row i as a span of columns() doubles for writing, valid as row(i)'s is.
    std::span<double> writableRow(Index i) & {
        if (i < 0 || i >= rows())
            throw std::out_of_range("writableRow: " + std::to_string(i) + " is outside " +
                                    shape(*this));
        return std::span<double>(liveRow(i, "writableRow").data(),
                                 static_cast<std::size_t>(columns()));
    }

    // The rows as a range of spans, first to last: for (std::span<const double> r : m.rowSpans()).
    // Each span is row(i)'s.
    RowRange rowSpans() const&;
    RowRange rowSpans() const&& = delete;

    // The Matrix itself, not a copy, for the rest of the Matrix interface: a change made through
    // it is a change of this Mat. Never null. Where a row is cut short through its live grid,
    // every operation reads 0.0 for the missing elements, as Matrix reads them (and a copy of the
    // Mat is full again), while operator() throws std::length_error for a missing element, and
    // row(), writableRow(), rowSpans(), == and sameBits for the row, rather than overrun it.
    const MatrixPtr& ptr() const noexcept { return m_; }

    // ---------------------------------------------------------------------------------------
    // Arithmetic: each operator is one Matrix call and makes a new grid.

    // The matrix product, Matrix::multiplyMatrix: each element a sum over k ascending from +0.0,
    // every product rounded before it is added. a.columns() must equal b.rows().
    friend Mat operator*(const Mat& a, const Mat& b) {
        return fitted(a.m_->multiplyMatrix(b.m_), "multiply", a, b);
    }
    // Element-wise sum and difference, Matrix::addMatrix and Matrix::subtractMatrix; the shapes
    // must be equal.
    friend Mat operator+(const Mat& a, const Mat& b) {
        return fitted(a.m_->addMatrix(b.m_), "add", a, b);
    }
    friend Mat operator-(const Mat& a, const Mat& b) {
        return fitted(a.m_->subtractMatrix(b.m_), "subtract", a, b);
    }
    // Every element times s, Matrix::multiplyScalar (s * a and a * s are the same bits).
    friend Mat operator*(const Mat& a, double s) {
        return result(a.m_->multiplyScalar(s), "multiplyScalar");
    }
    friend Mat operator*(double s, const Mat& a) { return a * s; }
    // Every element plus s, Matrix::addScalar (so adding 0.0 turns -0.0 into +0.0).
    friend Mat operator+(const Mat& a, double s) { return result(a.m_->addScalar(s), "addScalar"); }
    friend Mat operator+(double s, const Mat& a) { return a + s; }
    // Every element minus s, Matrix::subtractScalar: (-s) + a. There is no s - a, which would
    // take two calls.
    friend Mat operator-(const Mat& a, double s) {
        return result(a.m_->subtractScalar(s), "subtractScalar");
    }
    // Every element times -1.0, Matrix::multiplyScalar(-1.0).
    Mat operator-() const { return *this * -1.0; }

    // Replace this Mat by this + b, this - b, this * b, this + s, this - s or this * s: a new grid
    // each time (Matrix makes every result anew), which then replaces this Mat's. The same
    // errors as the operators, and on an error this Mat is unchanged.
    Mat& operator+=(const Mat& b) { return *this = *this + b; }
    Mat& operator-=(const Mat& b) { return *this = *this - b; }
    Mat& operator*=(const Mat& b) { return *this = *this * b; }
    Mat& operator+=(double s) { return *this = *this + s; }
    Mat& operator-=(double s) { return *this = *this - s; }
    Mat& operator*=(double s) { return *this = *this * s; }

    // Every element times the reciprocal of x, rounded first: Matrix::divideScalar, which is
    // (1.0 / x) * a and may differ from a / x in the last place (Mat{{49}}.divideScalar(49) is
    // 1 - 2^-53, not 1). That is why Mat has no operator/, which would promise a / x. x = 0.0
    // makes the reciprocal +inf (nonzero elements become infinities, zeros NaN).
    Mat divideScalar(double x) const { return result(m_->divideScalar(x), "divideScalar"); }
    // Matrix::transpose: columns() x rows(), element (j, i) is element (i, j).
    Mat transpose() const { return result(m_->transpose(), "transpose"); }
    // Matrix::squareElements: each element a * a.
    Mat squareElements() const { return result(m_->squareElements(), "squareElements"); }

    // ---------------------------------------------------------------------------------------
    // Linear algebra. solve, determinant and inverse are Gaussian elimination with partial
    // pivoting: n^3 / 3 multiply-adds, stable on any matrix that is not close to singular.
    // exactDeterminant and exactInverse are the cofactor expansion, in its fixed order.

    // X with this * X = b, Matrix::solve: this Mat must be square and b have as many rows. A
    // singular matrix (a zero pivot) is a SingularError.
    Mat solve(const Mat& b) const {
        MatrixPtr x = m_->solve(b.m_);
        if (!x) {
            if (rows() != columns() || b.rows() != rows())
                throw ShapeError(shapes("solve", *this, b));
            throw SingularError("solve: the matrix is singular");
        }
        return Mat(std::move(x), Adopt{});
    }
    // The determinant by elimination, Matrix::determinantByElimination: the product of the
    // pivots, 0.0 for a singular matrix, 1.0 for 0 x 0. Must be square.
    double determinant() const { return squareOnly(m_->determinantByElimination(), "determinant"); }
    // The inverse by elimination, Matrix::inverseByElimination: solve of the identity.
    // Must be square; a singular matrix is a SingularError. Not Matrix::inverse(), which is the
    // cofactor expansion (exactInverse here).
    Mat inverse() const {
        MatrixPtr x = m_->inverseByElimination();
        if (!x) {
            requireSquare("inverse");
            throw SingularError("inverse: the matrix is singular");
        }
        return Mat(std::move(x), Adopt{});
    }
    // The estimated reciprocal condition number in the 1-norm, Matrix::reciprocalCondition: near
    // 1.0 when well conditioned, near 2^-52 or below when a solve has lost most of its digits,
    // 0.0 when singular. Must be square.
    double reciprocalCondition() const {
        return squareOnly(m_->reciprocalCondition(), "reciprocalCondition");
    }
    // The determinant by cofactor expansion along the first row, Matrix::getDeterminant: its
    // bits are fixed by its order of operations, but time and memory grow as n * 2^(n - 1) and
    // C(n, n / 2) doubles (beyond 60 x 60 always std::bad_alloc), and on an ill-conditioned
    // matrix it can lose every digit, sign included. Prefer determinant(). Must be square.
    double exactDeterminant() const { return squareOnly(m_->getDeterminant(), "exactDeterminant"); }
    // The inverse by cofactor expansion, Matrix::inverse: exponential time and memory like
    // exactDeterminant, and as unstable. Must be square; a determinant equal to 0.0 is a
    // SingularError. Prefer inverse().
    Mat exactInverse() const {
        MatrixPtr x = m_->inverse();
        if (!x) {
            requireSquare("exactInverse");
            throw SingularError("exactInverse: the determinant is 0");
        }
        return Mat(std::move(x), Adopt{});
    }

    // ---------------------------------------------------------------------------------------
    // Statistics: element i of each vector is the Matrix member's result for index i
    // (sumRowAtIndex(i), meanAtColumnIndex(i), ...), bit for bit. Row results have rows()
    // entries, column results columns(). A mean or standard deviation over no elements is NaN.
    // Plain vectors rather than 1-row or 1-column Mats: they are what a loop, a plot or a numpy
    // array takes, and Mat::fromRowMajor makes a Mat of one when needed.

    std::vector<double> rowSums() const { return perRow(&Matrix::sumRowAtIndex); }
    std::vector<double> columnSums() const { return perColumn(&Matrix::sumColumnAtIndex); }
    std::vector<double> rowMeans() const { return perRow(&Matrix::meanAtRowIndex); }
    std::vector<double> columnMeans() const { return perColumn(&Matrix::meanAtColumnIndex); }
    // The population standard deviation (divided by n, not n - 1).
    std::vector<double> rowStandardDeviations() const {
        return perRow(&Matrix::standardDevAtRowIndex);
    }
    std::vector<double> columnStandardDeviations() const {
        return perColumn(&Matrix::standardDevAtColumnIndex);
    }

    // ---------------------------------------------------------------------------------------
    // Comparison and text

    // Equal shapes and every element equal by IEEE 754 rules: -0.0 == 0.0, and a NaN equals
    // nothing, so a Mat holding a NaN is not equal to itself. Different shapes compare unequal.
    friend bool operator==(const Mat& a, const Mat& b) {
        if (a.rows() != b.rows() || a.columns() != b.columns()) return false;
        for (Index i = 0; i < a.rows(); ++i) {
            const auto x = a.row(i);
            const auto y = b.row(i);
            for (std::size_t j = 0; j < x.size(); ++j)
                if (!(x[j] == y[j])) return false;
        }
        return true;
    }
    // Equal shapes and every element the same 64 bits: -0.0 differs from 0.0, a NaN equals a NaN
    // of the same sign and payload. For tests of exact results.
    friend bool sameBits(const Mat& a, const Mat& b) {
        if (a.rows() != b.rows() || a.columns() != b.columns()) return false;
        for (Index i = 0; i < a.rows(); ++i) {
            const auto x = a.row(i);
            const auto y = b.row(i);
            for (std::size_t j = 0; j < x.size(); ++j)
                if (std::bit_cast<uint64_t>(x[j]) != std::bit_cast<uint64_t>(y[j])) return false;
        }
        return true;
    }

    // Matrix::toText: one line a row, each value in the shortest text that reads back as the same
    // double. An unsupported delimiter is a std::invalid_argument.
    std::string toText(const Matrix::TextFormat& format = {}) const {
        std::string text = m_->toText(format);
        if (text.empty() && rows() > 0)
            throw std::invalid_argument("toText: unsupported delimiter");
        return text;
    }
    // Matrix::writeText: the file at path replaced whole by toText(format), atomically. A
    // failure is a TextFileError (the file at path then is as it was).
    void writeText(const std::string& path, const Matrix::TextFormat& format = {}) const {
        Matrix::TextError error;
        if (!m_->writeText(path, format, &error)) throw TextFileError(path, error);
    }
    // Writes toText(): "1 2\n3 4\n" for Mat{{1, 2}, {3, 4}}.
    friend std::ostream& operator<<(std::ostream& out, const Mat& m) { return out << m.toText(); }

private:
    struct Adopt {};
    // Takes a matrix just made by the library: a grid of its own, every row full.
    Mat(MatrixPtr fresh, Adopt) noexcept : m_(std::move(fresh)) {}

    // The 0 x 0 matrix that default and moved-from Mats share. No operation writes a matrix of no
    // elements, so sharing it is invisible.
    static const MatrixPtr& emptyMatrix() noexcept {
        static const MatrixPtr empty = Matrix::initWithValue(0.0, 0, 0);
        return empty;
    }

    static std::string shape(Index rows, Index columns) {
        return std::to_string(rows) + " × " + std::to_string(columns);
    }
    static std::string shape(const Mat& m) { return shape(m.rows(), m.columns()); }
    static std::string shapes(const char* operation, const Mat& a, const Mat& b) {
        return std::string(operation) + ": " + shape(a) + " and " + shape(b);
    }
    static std::string values(std::size_t n) {
        return std::to_string(n) + (n == 1 ? " value" : " values");
    }

    static int32_t checkedCount(Index n, Index rows, Index columns, const char* operation) {
        if (rows < 0 || columns < 0)
            throw ShapeError(std::string(operation) + ": " + shape(rows, columns) +
                             " has a negative count");
        if (n > std::numeric_limits<int32_t>::max())
            throw ShapeError(std::string(operation) + ": " + shape(rows, columns) +
                             " exceeds the largest count, 2147483647");
        return static_cast<int32_t>(n);
    }
    static MatrixPtr zeros(Index rows, Index columns, const char* operation) {
        return Matrix::initWithValue(0.0, checkedCount(rows, rows, columns, operation),
                                     checkedCount(columns, rows, columns, operation));
    }
    static void checkSize(std::size_t size, Index rows, Index columns, const char* operation) {
        checkedCount(rows, rows, columns, operation);
        checkedCount(columns, rows, columns, operation);
        if (size != static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns))
            throw ShapeError(std::string(operation) + ": " + values(size) + " for " +
                             shape(rows, columns));
    }

    // Copies the strided view into the grid's rows (rows x columns, offsets checked). Kept out of
    // line: inlined into a call whose arguments the compiler knows, its loop draws bounds warnings
    // about paths that the checks before it have already thrown from.
    VELKAR_MAT_OUT_OF_LINE static void copyStrided(Grid& grid, const double* data, Index rows,
                                                   Index columns, Index rowStride,
                                                   Index columnStride) {
        for (Index i = 0; i < rows; ++i) {
            const double* source = data + i * rowStride;
            double* target = grid[static_cast<std::size_t>(i)].data();
            if (columnStride == 1) {
                std::copy(source, source + columns, target);
            } else {
                for (Index j = 0; j < columns; ++j)
                    target[j] = source[j * columnStride];
            }
        }
    }

    static MatrixPtr fromLists(std::initializer_list<std::initializer_list<double>> rows) {
        const std::size_t width = rows.size() == 0 ? 0 : rows.begin()->size();
        std::size_t r = 0;
        for (const auto& row : rows) {
            if (row.size() != width)
                throw ShapeError("Mat: row " + std::to_string(r) + " has " + values(row.size()) +
                                 ", row 0 has " + std::to_string(width));
            ++r;
        }
        MatrixPtr m = zeros(static_cast<Index>(rows.size()), static_cast<Index>(width), "Mat");
        Grid& grid = *m->matrix();
        r = 0;
        for (const auto& row : rows)
            grid[r++].assign(row.begin(), row.end());
        return m;
    }

    static MatrixPtr full(MatrixPtr matrix) {
        if (!matrix) throw std::invalid_argument("Mat: no matrix");
        const int32_t rows = matrix->rows();
        const int32_t columns = matrix->columns();
        if (rows < 0 || columns < 0)
            throw ShapeError("Mat: " + shape(rows, columns) + " has a negative count");
        const GridPtr grid = matrix->matrix();
        bool whole = grid && grid->size() >= static_cast<std::size_t>(rows);
        for (int32_t i = 0; whole && i < rows; ++i)
            whole =
                (*grid)[static_cast<std::size_t>(i)].size() >= static_cast<std::size_t>(columns);
        if (whole) return matrix;
        return Matrix::initWithArray(grid ? *grid : Grid{}, rows, columns);
    }

    // The result of multiplyMatrix, addMatrix or subtractMatrix, whose operands are never null:
    // null then means the shapes do not fit, and nothing else, so the test follows the call and
    // a product or sum that fits pays for one comparison.
    static Mat fitted(MatrixPtr m, const char* operation, const Mat& a, const Mat& b) {
        if (!m) throw ShapeError(shapes(operation, a, b));
        return Mat(std::move(m), Adopt{});
    }
    // A Matrix member's result; null only where the shapes were already found to fit, which the
    // library's rules exclude.
    static Mat result(MatrixPtr m, const char* operation) {
        if (!m) throw std::logic_error(std::string(operation) + ": no result");
        return Mat(std::move(m), Adopt{});
    }

    void checkIndex(Index row, Index column) const {
        if (row < 0 || row >= rows() || column < 0 || column >= columns())
            throw std::out_of_range("Mat: (" + std::to_string(row) + ", " + std::to_string(column) +
                                    ") is outside " + shape(*this));
    }
    void requireSquare(const char* operation) const {
        if (rows() != columns())
            throw ShapeError(std::string(operation) + ": " + shape(*this) + " is not square");
    }
    // The number of a member that gives none only for a matrix that is not square.
    double squareOnly(Number x, const char* operation) const {
        if (!x) requireSquare(operation);
        return x.value_or(0.0);
    }

    // Row i of the live grid, 0 <= i < rows(), when it still holds columns() elements.
    Row& liveRow(Index i, const char* operation) const {
        Grid& grid = *m_->matrix();
        const auto r = static_cast<std::size_t>(i);
        if (r >= grid.size() || grid[r].size() < static_cast<std::size_t>(columns()))
            throw cutShort(i, operation);
        return grid[r];
    }
    static std::length_error cutShort(Index i, const char* operation) {
        return std::length_error(std::string(operation) + ": row " + std::to_string(i) +
                                 " was cut short through the live grid");
    }

    template <class Member>
    std::vector<double> perRow(Member member) const {
        std::vector<double> out(static_cast<std::size_t>(rows()));
        for (int32_t i = 0; i < m_->rows(); ++i)
            out[static_cast<std::size_t>(i)] = ((*m_).*member)(i).value_or(0.0);
        return out;
    }
    template <class Member>
    std::vector<double> perColumn(Member member) const {
        std::vector<double> out(static_cast<std::size_t>(columns()));
        for (int32_t j = 0; j < m_->columns(); ++j)
            out[static_cast<std::size_t>(j)] = ((*m_).*member)(j).value_or(0.0);
        return out;
    }

    MatrixPtr m_;
};

// Iterates the rows of a Mat as spans, as row(i) gives them.
class Mat::RowIterator {
public:
    using value_type = std::span<const double>;
    using reference = std::span<const double>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;

    RowIterator() = default;
    std::span<const double> operator*() const { return mat_->row(index_); }
    RowIterator& operator++() {
        ++index_;
        return *this;
    }
    RowIterator operator++(int) {
        RowIterator before = *this;
        ++index_;
        return before;
    }
    friend bool operator==(const RowIterator&, const RowIterator&) = default;

private:
    friend class Mat::RowRange;
    RowIterator(const Mat* mat, Index index) : mat_(mat), index_(index) {}
    const Mat* mat_ = nullptr;
    Index index_ = 0;
};

// The rows of a Mat, first to last; valid while the Mat lives.
class Mat::RowRange {
public:
    RowIterator begin() const { return RowIterator(mat_, 0); }
    RowIterator end() const { return RowIterator(mat_, mat_->rows()); }
    Index size() const { return mat_->rows(); }
    bool empty() const { return mat_->rows() == 0; }

private:
    friend class Mat;
    explicit RowRange(const Mat* mat) : mat_(mat) {}
    const Mat* mat_;
};

inline Mat::RowRange Mat::rowSpans() const& {
    return RowRange(this);
}

static_assert(sizeof(Mat) == sizeof(MatrixPtr), "a Mat is exactly one MatrixPtr");

}  // namespace velkar
