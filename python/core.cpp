// velkar._core: velkar::Matrix as an immutable Python type.
//
// The operations go through velkar::Mat, each one call of a Matrix member, and its exceptions
// become Python's: ShapeError a ValueError, SingularError a velkar.LinAlgError, TextFileError a
// velkar.TextError. Where numpy users expect another type or wording (a matrix that is not
// square is a LinAlgError; shapes are written as numpy writes them), the shapes are checked
// here first.
//
// Data moves in and out only through the buffer protocol, so the core needs no numpy header and
// works with any numpy (or none: a memoryview of doubles is a matrix too). What needs numpy (the
// conversion of lists and other dtypes, new arrays, the exception base class) the Python package
// hands over once, through _install, when it is imported.
//
// Every operation releases the GIL while the library computes or copies; Python objects are only
// touched with it held. A Matrix never changes after it is made (there is no way to write to one
// from Python), so a computation without the GIL can never race a writer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Velkar/Velkar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using velkar::Grid;
using velkar::Mat;
using velkar::Matrix;
using velkar::MatrixPtr;
using velkar::Number;

// What the Python package hands over at import: see _install.
struct Hooks {
    py::object asArray;      // x -> numpy.asarray(x, dtype=numpy.float64)
    py::object empty;        // shape -> numpy.empty(shape) (float64, C order)
    py::object linAlgError;  // the exception type velkar.LinAlgError
    py::object textError;    // (kind, message, path, line, ...) -> a velkar.TextError
};

// Never destroyed: the objects may outlive the interpreter's own teardown order.
Hooks& hooks() {
    static Hooks* const instance = new Hooks;
    return *instance;
}

// Raised as velkar.LinAlgError (a numpy.linalg.LinAlgError).
struct LinAlgFailure {
    std::string message;
};

// Raised as velkar.TextError (a ValueError) with the library's fields.
struct TextFailure {
    Matrix::TextError error;
    py::object path;  // as the caller gave it, for the message
};

const char* kindName(Matrix::TextError::Kind kind) {
    using Kind = Matrix::TextError::Kind;
    switch (kind) {
        case Kind::none:
            return "none";
        case Kind::cannotOpen:
            return "cannotOpen";
        case Kind::cannotRead:
            return "cannotRead";
        case Kind::notUtf8:
            return "notUtf8";
        case Kind::notANumber:
            return "notANumber";
        case Kind::emptyField:
            return "emptyField";
        case Kind::rowLength:
            return "rowLength";
        case Kind::empty:
            return "empty";
        case Kind::tooLarge:
            return "tooLarge";
        case Kind::badFormat:
            return "badFormat";
        case Kind::cannotWrite:
            return "cannotWrite";
        case Kind::badQuote:
            return "badQuote";
        case Kind::trailingDelimiter:
            return "trailingDelimiter";
        case Kind::otherEncoding:
            return "otherEncoding";
    }
    return "unknown";
}

std::string shapeText(int64_t rows, int64_t columns) {
    return "(" + std::to_string(rows) + ", " + std::to_string(columns) + ")";
}

std::string shapeText(const Matrix& m) {
    return shapeText(m.rows(), m.columns());
}

// A Mat sharing m's grid (a ragged one is padded, as every operation reads it), and back.
Mat mat(const MatrixPtr& m) {
    return Mat(m);
}
MatrixPtr ptr(const Mat& m) {
    return m.ptr();
}

// Runs f with the GIL released and returns what it returns.
template <class F>
auto released(F&& f) {
    py::gil_scoped_release release;
    return f();
}

// ---------------------------------------------------------------------------------------------
// Buffers

// A buffer held for the duration of a call; released with the GIL held.
class Buffer {
public:
    Buffer(PyObject* object, int flags) {
        if (PyObject_GetBuffer(object, &view_, flags) != 0) throw py::error_already_set();
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    const Py_buffer& view() const { return view_; }
    int ndim() const { return view_.ndim; }
    Py_ssize_t extent(int axis) const { return view_.shape[axis]; }
    Py_ssize_t stride(int axis) const { return view_.strides[axis]; }
    char* data() const { return static_cast<char*>(view_.buf); }

    // A native double: "d", "@d", "=d" or "<d" (this platform is little-endian).
    bool holdsDoubles() const {
        const char* f = view_.format ? view_.format : "B";
        if (view_.itemsize != sizeof(double)) return false;
        if (f[0] == '@' || f[0] == '=' || f[0] == '<') ++f;
        return f[0] == 'd' && f[1] == '\0';
    }

private:
    Py_buffer view_{};
};

constexpr int kReadFlags = PyBUF_STRIDES | PyBUF_FORMAT;
constexpr int kWriteFlags = PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE;

int32_t checkedCount(Py_ssize_t extent, const char* what) {
    if (extent > std::numeric_limits<int32_t>::max())
        throw py::value_error(std::string("too many ") + what + " for a velkar.Matrix: " +
                              std::to_string(extent) + " (at most 2147483647)");
    return static_cast<int32_t>(extent);
}

// A rows x columns matrix whose element (i, j) is the double at data + i * rowStride + j *
// columnStride, every bit kept (NaN payloads included). Called without the GIL.
MatrixPtr readStrided(const char* data, int32_t rows, int32_t columns, Py_ssize_t rowStride,
                      Py_ssize_t columnStride) {
    MatrixPtr m = Matrix::initWithValue(0.0, rows, columns);
    if (rows == 0 || columns == 0) return m;
    Grid& grid = *m->matrix();
    if (columnStride == static_cast<Py_ssize_t>(sizeof(double))) {
        for (int32_t i = 0; i < rows; ++i)
            std::memcpy(grid[i].data(), data + i * rowStride, sizeof(double) * columns);
        return m;
    }
    // Columns laid out apart (a Fortran-ordered array, a transposed or strided view): a band of
    // rows at a time, so that the reads down each column stay within a few cache lines and the
    // band's rows take their writes one after another.
    constexpr int32_t kBand = 64;
    double* band[kBand];
    for (int32_t i0 = 0; i0 < rows; i0 += kBand) {
        const int32_t count = std::min(rows - i0, kBand);
        for (int32_t i = 0; i < count; ++i)
            band[i] = grid[i0 + i].data();
        const char* first = data + i0 * rowStride;
        for (int32_t j = 0; j < columns; ++j) {
            const char* source = first + j * columnStride;
            for (int32_t i = 0; i < count; ++i)
                std::memcpy(band[i] + j, source + i * rowStride, sizeof(double));
        }
    }
    return m;
}

// Writes m into the rows x columns doubles at data (strides in bytes), an element that a ragged
// grid lacks as 0.0. Called without the GIL.
void writeStrided(const Matrix& m, char* data, Py_ssize_t rowStride, Py_ssize_t columnStride) {
    const int32_t rows = std::max(m.rows(), 0);
    const int32_t columns = std::max(m.columns(), 0);
    const velkar::GridPtr grid = m.matrix();
    for (int32_t i = 0; i < rows; ++i) {
        const double* row = nullptr;
        int32_t have = 0;
        if (grid && static_cast<size_t>(i) < grid->size()) {
            row = (*grid)[i].data();
            have = static_cast<int32_t>(std::min<size_t>((*grid)[i].size(), columns));
        }
        char* target = data + i * rowStride;
        if (columnStride == static_cast<Py_ssize_t>(sizeof(double))) {
            if (have > 0) std::memcpy(target, row, sizeof(double) * have);
            // +0.0 is the all-zero pattern.
            if (have < columns)
                std::memset(target + sizeof(double) * have, 0, sizeof(double) * (columns - have));
        } else {
            for (int32_t j = 0; j < columns; ++j) {
                const double value = j < have ? row[j] : 0.0;
                std::memcpy(target + j * columnStride, &value, sizeof(double));
            }
        }
    }
}

// An operand of @, +, -, solve and the constructor, as a matrix; vector is set when it came
// from a 1-D array (a column for solve and a right operand of @, a row for a left one).
struct Operand {
    MatrixPtr matrix;
    bool vector = false;
};

enum class VectorAs { none, column, row };

// obj as a matrix: a velkar.Matrix as it is, a 2-D buffer of native doubles read as it lies
// (any strides), anything else through numpy.asarray(obj, dtype=float64). A 1-D array is
// accepted only where vectorAs says how to read it. Raises ValueError for other dimensions.
Operand toOperand(py::handle obj, VectorAs vectorAs) {
    if (py::isinstance<Matrix>(obj)) return {obj.cast<MatrixPtr>(), false};
    py::object array = py::reinterpret_borrow<py::object>(obj);
    if (!PyObject_CheckBuffer(obj.ptr())) array = hooks().asArray(obj);
    std::optional<Buffer> buffer;
    buffer.emplace(array.ptr(), kReadFlags);
    if (!buffer->holdsDoubles()) {
        buffer.reset();
        array = hooks().asArray(array);
        buffer.emplace(array.ptr(), kReadFlags);
        if (!buffer->holdsDoubles())
            throw py::value_error("the array does not convert to float64 doubles");
    }
    const Buffer& b = *buffer;
    if (b.ndim() == 1 && vectorAs != VectorAs::none) {
        const int32_t n = checkedCount(b.extent(0), "elements");
        const bool column = vectorAs == VectorAs::column;
        MatrixPtr m = released([&] {
            return column ? readStrided(b.data(), n, 1, b.stride(0), sizeof(double))
                          : readStrided(b.data(), 1, n, 0, b.stride(0));
        });
        return {std::move(m), true};
    }
    if (b.ndim() != 2)
        throw py::value_error("a velkar.Matrix is 2-D; the array given is " +
                              std::to_string(b.ndim()) + "-D" +
                              (vectorAs == VectorAs::none ? "" : " (1-D is taken here too)"));
    const int32_t rows = checkedCount(b.extent(0), "rows");
    const int32_t columns = checkedCount(b.extent(1), "columns");
    MatrixPtr m =
        released([&] { return readStrided(b.data(), rows, columns, b.stride(0), b.stride(1)); });
    return {std::move(m), false};
}

MatrixPtr toMatrix(py::handle obj) {
    return toOperand(obj, VectorAs::none).matrix;
}

// A new numpy array of the given shape (rows < 0: 1-D of columns) holding m's elements.
py::object toArray(const Matrix& m, bool asVector) {
    py::object shape =
        asVector ? py::object(py::int_(std::max(m.rows(), 0) *
                                       static_cast<int64_t>(std::max(m.columns(), 0))))
                 : py::object(py::make_tuple(std::max(m.rows(), 0), std::max(m.columns(), 0)));
    py::object out = hooks().empty(shape);
    Buffer b(out.ptr(), kWriteFlags);
    if (asVector) {
        // A 1-D result comes from an n x 1 or a 1 x n matrix.
        const Py_ssize_t step = b.stride(0);
        const Py_ssize_t rowStride = m.columns() == 1 ? step : 0;
        const Py_ssize_t columnStride = m.columns() == 1 ? 0 : step;
        released([&] { writeStrided(m, b.data(), rowStride, columnStride); });
    } else {
        released([&] { writeStrided(m, b.data(), b.stride(0), b.stride(1)); });
    }
    return out;
}

py::object resultOf(const MatrixPtr& m, bool asVector) {
    if (asVector) return toArray(*m, true);
    return py::cast(m);
}

// ---------------------------------------------------------------------------------------------
// Scalars and indices

// A real number for the scalar operators: float, int, bool, a numpy scalar or a 0-D array.
// Anything else (a matrix, an array of one or more dimensions, a str) is not a scalar.
std::optional<double> scalarOf(py::handle obj) {
    PyObject* o = obj.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (py::isinstance<Matrix>(obj) || PyUnicode_Check(o) || PyBytes_Check(o)) return std::nullopt;
    if (PyObject_CheckBuffer(o)) {
        Buffer b(o, kReadFlags);
        if (b.ndim() != 0) return std::nullopt;
    } else if (!PyLong_Check(o) && !PyObject_HasAttrString(o, "__float__")) {
        return std::nullopt;
    }
    const double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// An index into an extent, negative ones counted from the end as in Python; IndexError outside.
int32_t indexInto(py::handle obj, int32_t extent, const char* axis) {
    PyObject* o = obj.ptr();
    if (!PyLong_Check(o) && !PyIndex_Check(o))
        throw py::type_error(std::string(axis) + " index must be an integer, not " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    const long long wrapped = value < 0 ? value + extent : value;
    if (overflow != 0 || wrapped < 0 || wrapped >= extent)
        throw py::index_error(std::string(axis) + " index " +
                              std::string(py::str(py::reinterpret_borrow<py::object>(obj))) +
                              " is out of range for " + std::to_string(extent) + " " + axis + "s");
    return static_cast<int32_t>(wrapped);
}

double elementAt(const Matrix& m, int32_t row, int32_t column) {
    return m.getElementAtRow(row, column).value_or(0.0);
}

// ---------------------------------------------------------------------------------------------
// Operations

py::object notImplemented() {
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

bool isMatrixLike(py::handle obj) {
    return py::isinstance<Matrix>(obj) || PyObject_CheckBuffer(obj.ptr()) ||
           PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr());
}

// a + b or a - b (subtract), a or b possibly converted from an array.
py::object addOrSubtract(const MatrixPtr& a, const MatrixPtr& b, bool subtract, bool reflected) {
    const MatrixPtr& left = reflected ? b : a;
    const MatrixPtr& right = reflected ? a : b;
    if (left->rows() != right->rows() || left->columns() != right->columns())
        throw py::value_error(std::string("shapes ") + shapeText(*left) + " and " +
                              shapeText(*right) + " differ: " + (subtract ? "-" : "+") +
                              " needs equal shapes");
    return py::cast(
        released([&] { return ptr(subtract ? mat(left) - mat(right) : mat(left) + mat(right)); }));
}

py::object additive(const MatrixPtr& self, py::handle other, bool subtract, bool reflected) {
    if (std::optional<double> s = scalarOf(other)) {
        const double x = *s;
        MatrixPtr result;
        if (!subtract) {
            result = released([&] { return ptr(mat(self) + x); });
        } else if (!reflected) {
            result = released([&] { return ptr(mat(self) - x); });
        } else {
            // s - a is (-a) + s, -a being a * -1.0 as the unary minus gives it.
            result = released([&] { return ptr(-mat(self) + x); });
        }
        return py::cast(result);
    }
    if (!isMatrixLike(other)) return notImplemented();
    return addOrSubtract(self, toMatrix(other), subtract, reflected);
}

py::object multiply(const MatrixPtr& self, py::handle other) {
    if (std::optional<double> s = scalarOf(other)) {
        const double x = *s;
        return py::cast(released([&] { return ptr(mat(self) * x); }));
    }
    if (isMatrixLike(other))
        throw py::type_error(
            "a velkar.Matrix multiplies by a scalar only: use @ for the matrix product");
    return notImplemented();
}

py::object matmul(const MatrixPtr& self, py::handle other, bool reflected) {
    if (!isMatrixLike(other)) return notImplemented();
    Operand operand = toOperand(other, reflected ? VectorAs::row : VectorAs::column);
    const MatrixPtr& left = reflected ? operand.matrix : self;
    const MatrixPtr& right = reflected ? self : operand.matrix;
    if (left->columns() != right->rows())
        throw py::value_error("matmul: shapes " + shapeText(*left) + " and " + shapeText(*right) +
                              " do not fit: " + std::to_string(left->columns()) +
                              " columns against " + std::to_string(right->rows()) + " rows");
    MatrixPtr result = released([&] { return ptr(mat(left) * mat(right)); });
    return resultOf(result, operand.vector);
}

void requireSquare(const Matrix& m, const char* what) {
    if (m.rows() != m.columns())
        throw LinAlgFailure{std::string(what) + ": the matrix is " + std::to_string(m.rows()) +
                            " x " + std::to_string(m.columns()) + ", not square"};
}

enum class Method { elimination, exact };

Method methodOf(const std::string& name) {
    if (name == "elimination") return Method::elimination;
    if (name == "exact") return Method::exact;
    throw py::value_error("method must be 'elimination' or 'exact', not '" + name + "'");
}

py::object solve(const MatrixPtr& self, py::handle b) {
    requireSquare(*self, "solve");
    Operand operand = toOperand(b, VectorAs::column);
    if (operand.matrix->rows() != self->rows())
        throw py::value_error("solve: shapes " + shapeText(*self) + " and " +
                              shapeText(*operand.matrix) +
                              " do not fit: " + std::to_string(self->rows()) + " rows against " +
                              std::to_string(operand.matrix->rows()));
    MatrixPtr x = released([&] { return ptr(mat(self).solve(mat(operand.matrix))); });
    return resultOf(x, operand.vector);
}

double determinant(const MatrixPtr& self, const std::string& method) {
    const Method m = methodOf(method);
    requireSquare(*self, "det");
    return released([&] {
        return m == Method::exact ? mat(self).exactDeterminant() : mat(self).determinant();
    });
}

MatrixPtr inverse(const MatrixPtr& self, const std::string& method) {
    const Method m = methodOf(method);
    requireSquare(*self, "inv");
    return released(
        [&] { return ptr(m == Method::exact ? mat(self).exactInverse() : mat(self).inverse()); });
}

double reciprocalCondition(const MatrixPtr& self) {
    requireSquare(*self, "rcond");
    return released([&] { return mat(self).reciprocalCondition(); });
}

enum class Statistic { sum, mean, std };

// One value per column (axis 0) or per row (axis 1), as a 1-D numpy array.
py::object statistic(const MatrixPtr& self, int axis, Statistic which) {
    if (axis < 0) axis += 2;
    if (axis != 0 && axis != 1)
        throw py::value_error("axis must be 0 (one value per column) or 1 (one per row)");
    const int32_t count = std::max(axis == 0 ? self->columns() : self->rows(), 0);
    py::object out = hooks().empty(py::int_(count));
    Buffer b(out.ptr(), kWriteFlags);
    released([&] {
        const Mat m = mat(self);
        const bool columns = axis == 0;
        std::vector<double> values;
        switch (which) {
            case Statistic::sum:
                values = columns ? m.columnSums() : m.rowSums();
                break;
            case Statistic::mean:
                values = columns ? m.columnMeans() : m.rowMeans();
                break;
            case Statistic::std:
                values = columns ? m.columnStandardDeviations() : m.rowStandardDeviations();
                break;
        }
        for (int32_t i = 0; i < count; ++i)
            std::memcpy(b.data() + i * b.stride(0), &values[i], sizeof(double));
    });
    return out;
}

// ---------------------------------------------------------------------------------------------
// Text

char delimiterOf(const py::object& delimiter) {
    if (delimiter.is_none()) return 0;
    const std::string d = delimiter.cast<std::string>();
    if (d == " ") return 0;
    if (d == "," || d == ";" || d == "\t") return d[0];
    throw py::value_error("delimiter must be None (blanks), ',', ';' or '\\t', not " +
                          std::string(py::repr(delimiter)));
}

Matrix::TextFormat formatOf(const py::object& delimiter, int64_t skipRows) {
    if (skipRows < 0 || skipRows > std::numeric_limits<int32_t>::max())
        throw py::value_error("skip_rows must be from 0 to 2147483647, not " +
                              std::to_string(skipRows));
    return {.delimiter = delimiterOf(delimiter), .skipRows = static_cast<int32_t>(skipRows)};
}

// One character or None (0); which characters the reader takes is its own to say (badFormat).
char characterOf(const py::object& value, const char* what) {
    if (value.is_none()) return 0;
    const std::string c = value.cast<std::string>();
    if (c.size() != 1)
        throw py::value_error(std::string(what) + " must be one character or None, not " +
                              std::string(py::repr(value)));
    return c[0];
}

// How read_text and from_text read: formatOf's, and the CSV options.
struct ReadOptions {
    py::object delimiter;
    int64_t skipRows;
    py::object quote;
    py::object thousands;
    py::object columns;
    py::object missing;

    Matrix::TextFormat format() const {
        Matrix::TextFormat f = formatOf(delimiter, skipRows);
        f.quote = characterOf(quote, "quote");
        f.thousands = characterOf(thousands, "thousands");
        if (!columns.is_none()) {
            for (py::handle index : columns) {
                const int64_t i = index.cast<int64_t>();
                if (i < 0 || i > std::numeric_limits<int32_t>::max())
                    throw py::value_error("a column index must be from 0 to 2147483647, not " +
                                          std::to_string(i));
                f.columns.push_back(static_cast<int32_t>(i));
            }
        }
        if (!missing.is_none()) f.missing = missing.cast<double>();
        return f;
    }
};

MatrixPtr readText(const py::bytes& path, const py::object& shownPath, const ReadOptions& options) {
    const Matrix::TextFormat format = options.format();
    const std::string file = path;
    try {
        return released([&] { return ptr(Mat::readText(file, format)); });
    } catch (const velkar::TextFileError& e) {
        throw TextFailure{e.error(), shownPath};
    }
}

MatrixPtr readTextFromString(const std::string& text, const ReadOptions& options) {
    const Matrix::TextFormat format = options.format();
    try {
        return released([&] { return ptr(Mat::readTextFromString(text, format)); });
    } catch (const velkar::TextFileError& e) {
        throw TextFailure{e.error(), py::str("<string>")};
    }
}

MatrixPtr load(const py::bytes& path, const py::object& shownPath) {
    const std::string file = path;
    Matrix::LoadReport report;
    MatrixPtr m = released([&] { return Matrix::initWithContentsFromFile(file, report); });
    if (!m) throw TextFailure{std::move(report.error), shownPath};
    return m;
}

// The shortest texts of the elements at rows x columns (each list of indices inside the shape),
// for repr.
py::list texts(const MatrixPtr& self, const std::vector<int32_t>& rows,
               const std::vector<int32_t>& columns) {
    Grid picked(rows.size(), velkar::Row(columns.size()));
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < columns.size(); ++j)
            picked[i][j] = elementAt(*self, rows[i], columns[j]);
    const std::string text = released([&] {
        return Matrix::initWithArray(picked, static_cast<int32_t>(rows.size()),
                                     static_cast<int32_t>(columns.size()))
            ->toText();
    });
    py::list out;
    std::string_view rest = text;
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        py::list row;
        for (size_t j = 0; j < columns.size(); ++j) {
            const size_t space = line.find(' ');
            row.append(py::str(std::string(line.substr(0, space))));
            line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        }
        out.append(row);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Construction from Python data and pickling

// A matrix from a sequence of rows with the library's ragged-row rule: as many rows as the
// sequence holds, as many columns as its first row; a shorter row reads as 0.0 past its end, and
// a longer one is cut.
MatrixPtr fromRows(const py::sequence& rows) {
    const int32_t rowCount = checkedCount(static_cast<Py_ssize_t>(py::len(rows)), "rows");
    Grid grid;
    grid.reserve(rowCount);
    int32_t columns = 0;
    for (int32_t i = 0; i < rowCount; ++i) {
        py::object row = rows[static_cast<size_t>(i)];
        if (!PySequence_Check(row.ptr()) || PyUnicode_Check(row.ptr()))
            throw py::type_error("from_rows: row " + std::to_string(i) +
                                 " is not a sequence of numbers");
        py::sequence values = py::reinterpret_borrow<py::sequence>(row);
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(values));
        if (i == 0) columns = checkedCount(n, "columns");
        velkar::Row& target = grid.emplace_back();
        target.reserve(std::min<Py_ssize_t>(n, columns));
        for (Py_ssize_t j = 0; j < n && j < columns; ++j) {
            py::object value = values[static_cast<size_t>(j)];
            const double x = PyFloat_AsDouble(value.ptr());
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            target.push_back(x);
        }
    }
    return released([&] { return Matrix::initWithArray(grid, rowCount, columns); });
}

// Row-major native doubles, every bit kept: what pickling stores.
py::bytes toBytes(const MatrixPtr& self) {
    const int64_t count =
        static_cast<int64_t>(std::max(self->rows(), 0)) * std::max(self->columns(), 0);
    py::bytes out = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(double))));
    if (!out) throw py::error_already_set();
    char* data = PyBytes_AS_STRING(out.ptr());
    const Py_ssize_t rowStride = static_cast<Py_ssize_t>(sizeof(double)) * self->columns();
    released([&] { writeStrided(*self, data, rowStride, sizeof(double)); });
    return out;
}

MatrixPtr fromBytes(int64_t rows, int64_t columns, const py::buffer& data) {
    if (rows < 0 || columns < 0)
        throw py::value_error("a matrix of " + shapeText(rows, columns) + " cannot be made");
    const int32_t r = checkedCount(rows, "rows");
    const int32_t c = checkedCount(columns, "columns");
    Buffer b(data.ptr(), PyBUF_C_CONTIGUOUS);
    if (b.view().len != static_cast<Py_ssize_t>(sizeof(double)) * r * c)
        throw py::value_error("the data holds " + std::to_string(b.view().len) +
                              " bytes, not the " + std::to_string(sizeof(double) * r * c) +
                              " of a " + shapeText(r, c) + " matrix");
    return released([&] {
        return readStrided(b.data(), r, c, static_cast<Py_ssize_t>(sizeof(double)) * c,
                           sizeof(double));
    });
}

}  // namespace

PYBIND11_MODULE(_core, module) {
    module.doc() = "The compiled core of velkar; import velkar, not this module.";

    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const velkar::SingularError& e) {
            PyObject* type = hooks().linAlgError ? hooks().linAlgError.ptr() : PyExc_ValueError;
            PyErr_SetString(type, e.what());
        } catch (const velkar::ShapeError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const LinAlgFailure& e) {
            PyObject* type = hooks().linAlgError ? hooks().linAlgError.ptr() : PyExc_ValueError;
            PyErr_SetString(type, e.message.c_str());
        } catch (const TextFailure& e) {
            if (!hooks().textError) {
                PyErr_SetString(PyExc_ValueError, e.error.message.c_str());
                return;
            }
            const Matrix::TextError& t = e.error;
            py::object error = hooks().textError(
                kindName(t.kind), t.message, e.path, t.line, t.column, t.offset, t.field,
                py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                    t.text.data(), static_cast<Py_ssize_t>(t.text.size()), "replace")),
                t.expected, t.found);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });

    module.def("_install", [](py::object asArray, py::object empty, py::object linAlgError,
                              py::object textError) {
        Hooks& h = hooks();
        h.asArray = std::move(asArray);
        h.empty = std::move(empty);
        h.linAlgError = std::move(linAlgError);
        h.textError = std::move(textError);
    });

    py::class_<Matrix, MatrixPtr> matrix(module, "Matrix", py::is_final());
    matrix.attr("__module__") = "velkar";
    // numpy never computes an operator with a Matrix itself: ndarray @ Matrix and ndarray +
    // Matrix come to __rmatmul__ and __radd__.
    matrix.attr("__array_ufunc__") = py::none();

    matrix.def(py::init([](py::handle data) { return toMatrix(data); }), py::arg("data"))
        .def_static("from_rows", &fromRows, py::arg("rows"))
        .def_property_readonly(
            "shape", [](const Matrix& m) { return py::make_tuple(m.rows(), m.columns()); })
        .def_property_readonly(
            "T",
            [](const MatrixPtr& m) { return released([&] { return ptr(mat(m).transpose()); }); })
        .def_property_readonly("ndim", [](const Matrix&) { return 2; })
        .def_property_readonly("size",
                               [](const Matrix& m) {
                                   return static_cast<int64_t>(std::max(m.rows(), 0)) *
                                          std::max(m.columns(), 0);
                               })
        .def("__len__", [](const Matrix& m) { return std::max(m.rows(), 0); })
        .def("__getitem__",
             [](const MatrixPtr& m, py::handle key) -> py::object {
                 if (PyTuple_Check(key.ptr())) {
                     py::tuple pair = py::reinterpret_borrow<py::tuple>(key);
                     if (pair.size() != 2)
                         throw py::index_error("a velkar.Matrix takes m[i, j] or m[i]");
                     const int32_t i = indexInto(pair[0], m->rows(), "row");
                     const int32_t j = indexInto(pair[1], m->columns(), "column");
                     return py::float_(elementAt(*m, i, j));
                 }
                 const int32_t i = indexInto(key, m->rows(), "row");
                 MatrixPtr row = released([&] { return m->getRowAtIndex(i); });
                 return toArray(*row, true);
             })
        .def("to_numpy", [](const Matrix& m) { return toArray(m, false); })
        .def("__add__",
             [](const MatrixPtr& a, py::handle b) { return additive(a, b, false, false); })
        .def("__radd__",
             [](const MatrixPtr& a, py::handle b) { return additive(a, b, false, true); })
        .def("__sub__",
             [](const MatrixPtr& a, py::handle b) { return additive(a, b, true, false); })
        .def("__rsub__",
             [](const MatrixPtr& a, py::handle b) { return additive(a, b, true, true); })
        .def("__mul__", &multiply)
        .def("__rmul__", &multiply)
        .def("__truediv__",
             [](const MatrixPtr& a, py::handle s) -> py::object {
                 std::optional<double> x = scalarOf(s);
                 if (!x) return notImplemented();
                 return py::cast(released([&] { return ptr(mat(a).divideScalar(*x)); }));
             })
        .def("__neg__", [](const MatrixPtr& a) { return released([&] { return ptr(-mat(a)); }); })
        .def("__pos__", [](const MatrixPtr& a) { return a; })
        .def("__matmul__", [](const MatrixPtr& a, py::handle b) { return matmul(a, b, false); })
        .def("__rmatmul__", [](const MatrixPtr& a, py::handle b) { return matmul(a, b, true); })
        .def("square",
             [](const MatrixPtr& a) {
                 return released([&] { return ptr(mat(a).squareElements()); });
             })
        .def("solve", &solve, py::arg("b"))
        .def("det", &determinant, py::kw_only(), py::arg("method") = "elimination")
        .def("inv", &inverse, py::kw_only(), py::arg("method") = "elimination")
        .def("rcond", &reciprocalCondition)
        .def(
            "sum", [](const MatrixPtr& m, int axis) { return statistic(m, axis, Statistic::sum); },
            py::arg("axis"))
        .def(
            "mean",
            [](const MatrixPtr& m, int axis) { return statistic(m, axis, Statistic::mean); },
            py::arg("axis"))
        .def(
            "std", [](const MatrixPtr& m, int axis) { return statistic(m, axis, Statistic::std); },
            py::arg("axis"))
        .def(
            "to_text",
            [](const MatrixPtr& m, const py::object& delimiter) {
                const Matrix::TextFormat format = formatOf(delimiter, 0);
                return released([&] { return mat(m).toText(format); });
            },
            py::arg("delimiter") = py::none())
        .def(
            "_write_text",
            [](const MatrixPtr& m, const py::bytes& path, const py::object& shownPath,
               const py::object& delimiter) {
                const Matrix::TextFormat format = formatOf(delimiter, 0);
                const std::string file = path;
                try {
                    released([&] { mat(m).writeText(file, format); });
                } catch (const velkar::TextFileError& e) {
                    throw TextFailure{e.error(), shownPath};
                }
            },
            py::arg("path"), py::arg("shown_path"), py::arg("delimiter"))
        .def("_texts", &texts)
        .def(py::pickle(
            [](const MatrixPtr& m) { return py::make_tuple(m->rows(), m->columns(), toBytes(m)); },
            [](const py::tuple& state) {
                if (state.size() != 3) throw py::value_error("not the state of a velkar.Matrix");
                return fromBytes(state[0].cast<int64_t>(), state[1].cast<int64_t>(),
                                 state[2].cast<py::buffer>());
            }));

    module.def("_from_bytes", &fromBytes, py::arg("rows"), py::arg("columns"), py::arg("data"));
    module.def(
        "_read_text",
        [](const py::bytes& path, const py::object& shownPath, py::object delimiter,
           int64_t skipRows, py::object quote, py::object thousands, py::object columns,
           py::object missing) {
            return readText(path, shownPath,
                            {delimiter, skipRows, quote, thousands, columns, missing});
        },
        py::arg("path"), py::arg("shown_path"), py::arg("delimiter"), py::arg("skip_rows"),
        py::arg("quote"), py::arg("thousands"), py::arg("columns"), py::arg("missing"));
    module.def(
        "_from_text",
        [](const std::string& text, py::object delimiter, int64_t skipRows, py::object quote,
           py::object thousands, py::object columns, py::object missing) {
            return readTextFromString(text,
                                      {delimiter, skipRows, quote, thousands, columns, missing});
        },
        py::arg("text"), py::arg("delimiter"), py::arg("skip_rows"), py::arg("quote"),
        py::arg("thousands"), py::arg("columns"), py::arg("missing"));
    module.def("_load", &load, py::arg("path"), py::arg("shown_path"));
    module.def(
        "set_thread_count",
        [](int64_t count) {
            if (count < 0)
                throw py::value_error("the thread count must be 0 (every CPU) or more, not " +
                                      std::to_string(count));
            Matrix::setThreadCount(static_cast<int32_t>(std::min<int64_t>(count, 1024)));
        },
        py::arg("count"));
    module.def("thread_count", [] { return Matrix::threadCount(); });
}
