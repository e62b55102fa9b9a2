// The C++ side of the Python module's tests: runs library operations named in a request file and
// writes their results, so that the tests can compare the module's bits with the library's own.
//
// Request file (little-endian): records of
//   u8 name length, name; u8 matrix count; per matrix i32 rows, i32 columns, rows * columns
//   doubles in row order; f64 scalar.
// Standard output: per record u8 kind, then
//   0: no result; 1: a matrix (i32 rows, i32 columns, doubles); 2: a number (f64);
//   3: a text (u32 length, bytes).
#include <Velkar/Velkar.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using velkar::Matrix;
using velkar::MatrixPtr;
using velkar::Number;

namespace {

// A forward-only cursor over a request held in memory. The position starts at 0 and moves only
// after a bounds check, so it never passes the end. Fields are copied in the host's byte order,
// which matches the format on a little-endian machine.
class Reader {
public:
    explicit Reader(std::vector<char> bytes) : bytes_(std::move(bytes)) {}
    bool done() const { return at_ == bytes_.size(); }
    template <class T>
    T take() {
        T value;
        // Comparing with the bytes left cannot wrap, since the position is never beyond the size.
        // With 3 bytes left, reading a double throws and the position stays put.
        if (bytes_.size() - at_ < sizeof(T)) throw std::runtime_error("truncated request");
        // Fields are packed without padding, so a cast pointer could be misaligned: after the name
        // "add" the count is at offset 4 and the rows at offset 5.
        std::memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }
    std::string name() {
        const auto n = take<uint8_t>();
        std::string s;
        for (uint8_t i = 0; i < n; ++i)
            s.push_back(take<char>());
        return s;
    }
    // A 2 x 3 matrix takes 8 bytes of shape and 48 of elements. With zero rows or columns no
    // element is read, and the next field follows the shape directly.
    MatrixPtr matrix() {
        const auto rows = take<int32_t>();
        const auto columns = take<int32_t>();
        velkar::Grid grid(rows, velkar::Row(columns));
        for (auto& row : grid)
            for (auto& x : row)
                x = take<double>();
        return Matrix::initWithArray(grid, rows, columns);
    }

private:
    std::vector<char> bytes_;
    size_t at_ = 0;
};

// The type sets the field's width, so callers name it: put<uint8_t>(0) writes one byte, where a
// plain put(0) would write a whole int.
template <class T>
void put(T value) {
    std::fwrite(&value, sizeof(T), 1, stdout);
}

void putMatrix(const MatrixPtr& m) {
    // A null result still writes its kind byte, which keeps the output in step with the requests.
    if (!m) return put<uint8_t>(0);
    put<uint8_t>(1);
    put<int32_t>(m->rows());
    put<int32_t>(m->columns());
    for (int32_t i = 0; i < m->rows(); ++i)
        for (int32_t j = 0; j < m->columns(); ++j)
            put<double>(*m->getElementAtRow(i, j));
}

void putNumber(Number n) {
    // An absent number is kind 0, so it stays distinct from a result of 0.0.
    if (!n) return put<uint8_t>(0);
    put<uint8_t>(2);
    put<double>(*n);
}

void putText(const std::string& text) {
    put<uint8_t>(3);
    put<uint32_t>(static_cast<uint32_t>(text.size()));
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// One value per column (perRow false) or per row, as a 1 x n matrix.
template <class F>
MatrixPtr perIndex(const MatrixPtr& m, bool perRow, F f) {
    const int32_t n = perRow ? m->rows() : m->columns();
    velkar::Grid grid(1, velkar::Row(n));
    // f is a pointer to a member function, called on the matrix with index i. Its result is
    // dereferenced unchecked, so f must yield a value for every index.
    for (int32_t i = 0; i < n; ++i)
        grid[0][i] = *std::invoke(f, *m, i);
    return Matrix::initWithArray(grid, 1, n);
}

// Every operation needs a first matrix. A missing operand makes at() throw, which main catches;
// surplus matrices and an unused scalar are ignored.
void run(const std::string& op, const std::vector<MatrixPtr>& m, double s) {
    const MatrixPtr& a = m.at(0);
    if (op == "add") return putMatrix(a->addMatrix(m.at(1)));
    if (op == "sub") return putMatrix(a->subtractMatrix(m.at(1)));
    if (op == "matmul") return putMatrix(a->multiplyMatrix(m.at(1)));
    if (op == "solve") return putMatrix(a->solve(m.at(1)));
    if (op == "add_scalar") return putMatrix(a->addScalar(s));
    if (op == "sub_scalar") return putMatrix(a->subtractScalar(s));
    // Computes s - a as (-a) + s: an element 3 with s = 10 gives -3, then 7.
    if (op == "scalar_sub") return putMatrix(a->multiplyScalar(-1.0)->addScalar(s));
    if (op == "mul_scalar") return putMatrix(a->multiplyScalar(s));
    if (op == "div_scalar") return putMatrix(a->divideScalar(s));
    if (op == "neg") return putMatrix(a->multiplyScalar(-1.0));
    if (op == "transpose") return putMatrix(a->transpose());
    if (op == "square") return putMatrix(a->squareElements());
    if (op == "inv") return putMatrix(a->inverseByElimination());
    if (op == "inv_exact") return putMatrix(a->inverse());
    if (op == "det") return putNumber(a->determinantByElimination());
    if (op == "det_exact") return putNumber(a->getDeterminant());
    if (op == "rcond") return putNumber(a->reciprocalCondition());
    if (op == "text") return putText(a->toText());
    if (op == "text_csv") return putText(a->toText({.delimiter = ','}));
    // The suffix 0 gives one value per column and 1 one per row: a 2 x 3 matrix yields three
    // values for sum0 and two for sum1.
    if (op == "sum0") return putMatrix(perIndex(a, false, &Matrix::sumColumnAtIndex));
    if (op == "sum1") return putMatrix(perIndex(a, true, &Matrix::sumRowAtIndex));
    if (op == "mean0") return putMatrix(perIndex(a, false, &Matrix::meanAtColumnIndex));
    if (op == "mean1") return putMatrix(perIndex(a, true, &Matrix::meanAtRowIndex));
    if (op == "std0") return putMatrix(perIndex(a, false, &Matrix::standardDevAtColumnIndex));
    if (op == "std1") return putMatrix(perIndex(a, true, &Matrix::standardDevAtRowIndex));
    throw std::runtime_error("unknown operation " + op);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " REQUESTS\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    Reader reader(std::vector<char>(std::istreambuf_iterator<char>(in), {}));
    try {
        // The end is tested only between records, so a file that stops inside one throws instead
        // of ending quietly.
        while (!reader.done()) {
            const std::string op = reader.name();
            const auto count = reader.take<uint8_t>();
            std::vector<MatrixPtr> matrices;
            for (uint8_t i = 0; i < count; ++i)
                matrices.push_back(reader.matrix());
            run(op, matrices, reader.take<double>());
        }
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    // Flushing before the return lets a failed write of buffered output still change the exit
    // status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
