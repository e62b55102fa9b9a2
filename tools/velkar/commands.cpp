#include "commands.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "diagnosis.h"

namespace velkar::tool {

int32_t affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

void applyThreadCount(std::optional<int32_t> count) {
    if (count) {
        // More threads than CPUs only take turns on them: run with the CPUs, and say so once.
        const int32_t cpus = affinityCpus();
        if (cpus > 0 && *count > cpus) {
            std::fprintf(stderr,
                         "velkar: --threads %d is more than the %d CPUs this process may "
                         "run on: running with %d\n",
                         *count, cpus, cpus);
            Matrix::setThreadCount(cpus);
        } else {
            Matrix::setThreadCount(*count);
        }
    } else if (std::getenv("VELKAR_NUM_THREADS") == nullptr) {
        Matrix::setThreadCount(0);
    }
}

namespace {

// ------------------------------------------------------------------------------------------
// Operands

MatrixPtr load(const Invocation& call, size_t index) {
    return loadMatrix(call.operands[index], call.options.input, index);
}

std::pair<MatrixPtr, MatrixPtr> loadPair(const Invocation& call) {
    if (call.operands[0] == "-" && call.operands[1] == "-")
        fail(kBadInput, "standard input (-) can be read only once");
    MatrixPtr left = load(call, 0);
    MatrixPtr right = load(call, 1);
    return {std::move(left), std::move(right)};
}

std::string commandName(const Invocation& call) {
    return call.command->name;
}

// A scalar argument: a decimal number as std::from_chars reads it (inf and nan included), with
// an optional leading '+', or a leading U+2212 MINUS SIGN read as '-' (as the files take it), and
// nothing after it.
double parseScalar(const std::string& text, const std::string& what) {
    std::string_view digits = text;
    std::string minus;
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    if (digits.starts_with("\xe2\x88\x92") && digits.size() > 3 && digits[3] != '-' &&
        digits[3] != '+') {
        minus = "-" + std::string(digits.substr(3));
        digits = minus;
    }
    double value = 0.0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        fail(kBadInput, what + " " + displayName(text) + " is out of the range of a double");
    if (error != std::errc() || end != digits.data() + digits.size())
        fail(kBadInput, what + " " + displayName(text) + " is not a number");
    return value;
}

}  // namespace

// The scalar of scale, add-scalar, subtract-scalar and divide: the operand X or --by X.
double scalarOperand(const Invocation& call) {
    const std::string name = commandName(call);
    if (call.operands.size() > 1 && call.options.by)
        fail(kBadInput, name + ": give X or --by X, not both");
    if (call.operands.size() > 1) return parseScalar(call.operands[1], name + ": X");
    if (call.options.by) return parseScalar(*call.options.by, name + ": --by");
    fail(kBadInput,
         "velkar: " + name + " needs X (velkar " + name + " FILE X; see velkar help " + name + ")");
}

namespace {

// A position counted from 1, as given; fails when the text is not a whole number.
int64_t parsePosition(const std::string& text, const std::string& what) {
    int64_t value = 0;
    std::string_view digits = text;
    if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        return text[0] == '-' ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
    if (error != std::errc() || end != digits.data() + digits.size())
        fail(kBadInput, what + " " + displayName(text) + " is not a whole number");
    return value;
}

// The 0-based index of the position `text` (from 1), which must lie in [1, last].
int32_t indexIn(const std::string& text, int64_t last, const std::string& what,
                const std::string& unit) {
    const int64_t position = parsePosition(text, what);
    if (position < 1 || position > last)
        fail(kNoResult, what + " " + displayName(text) + " is outside the matrix: " +
                            (last < 1 ? "it has no " + unit + "s"
                                      : unit + "s are 1 to " + std::to_string(last)));
    return static_cast<int32_t>(position - 1);
}

// The values of insert-row and insert-column: numbers separated by commas or blanks.
std::vector<double> parseValues(const std::string& text, const std::string& what) {
    Matrix::TextFormat format;
    if (text.find(',') != std::string::npos) format.delimiter = ',';
    Matrix::TextError error;
    MatrixPtr values = Matrix::readTextFromString(text, format, &error);
    if (!values) {
        if (error.kind == Matrix::TextError::Kind::notANumber)
            fail(kBadInput, what + ": not a number '" + displayName(error.text) + "'");
        fail(kBadInput, what + " " + displayName(text) + " is not a list of numbers");
    }
    std::vector<double> list;
    const GridPtr grid = values->matrix();
    if (grid)
        for (const Row& row : *grid)
            list.insert(list.end(), row.begin(), row.end());
    return list;
}

// ------------------------------------------------------------------------------------------
// Memory, progress and non-finite results of the exact determinant and inverse

// The memory this process can still take: the system's available memory, less when a resource
// limit is lower; 0 when unknown.
double availableMemory() {
    double available = 0.0;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kilobytes = 0.0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit)
        if (key == "MemAvailable:") {
            available = kilobytes * 1024.0;
            break;
        }
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const auto bytes = static_cast<double>(limit.rlim_cur);
            if (available == 0.0 || bytes < available) available = bytes;
        }
    }
    return available;
}

// "2.2 TB", "43 MB", "512 bytes" (decimal units, two significant digits).
std::string bytesText(double bytes) {
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    size_t unit = 0;
    while (bytes >= 1000.0 && unit + 1 < std::size(units)) {
        bytes /= 1000.0;
        ++unit;
    }
    char text[64];
    if (bytes >= 100.0 || unit == 0)
        std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
    else
        std::snprintf(text, sizeof text, "%.2g %s", bytes, units[unit]);
    return text;
}

// Fails at once when the memory that an exact determinant (tables 2) or inverse (4) of an
// n x n matrix needs, as the library counts it, is more than the memory available. When that is
// unknown the work starts, and an allocation that fails ends it with "not enough memory".
void checkTables(const std::string& name, int32_t n, int tables, const char* what) {
    const auto bytes = static_cast<double>(tables == 2 ? Matrix::exactDeterminantMemory(n)
                                                       : Matrix::exactInverseMemory(n));
    const double available = availableMemory();
    if (available == 0.0 || bytes <= available) return;
    fail(kNoResult, name + ": a " + std::to_string(n) + " × " + std::to_string(n) + " exact " +
                        what + " needs " + std::to_string(tables) + " × C(" + std::to_string(n) +
                        "," + std::to_string(n / 2) + ") doubles, " + bytesText(bytes) + "; " +
                        bytesText(available) + " of memory is available");
}

// On a terminal, says on standard error that work is going on when it takes more than two
// seconds; nothing otherwise.
class Progress {
public:
    explicit Progress(std::string message) {
        if (!::isatty(STDERR_FILENO)) return;
        thread_ = std::thread([this, message = std::move(message)] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (done_.wait_for(lock, std::chrono::seconds(2), [this] { return finished_; })) return;
            const std::string line = message + "\n";
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        });
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

bool allFinite(const Matrix& m) {
    const GridPtr grid = m.matrix();
    if (!grid) return true;
    const auto rows = std::min<size_t>(grid->size(), static_cast<size_t>(std::max(m.rows(), 0)));
    const auto columns = static_cast<size_t>(std::max(m.columns(), 0));
    for (size_t r = 0; r < rows; ++r) {
        const Row& row = (*grid)[r];
        for (size_t c = 0; c < row.size() && c < columns; ++c)
            if (!std::isfinite(row[c])) return false;
    }
    return true;
}

// Why a determinant d of finite elements is not finite.
std::string nonfiniteDeterminant(double d) {
    if (std::isnan(d))
        return "the determinant of these finite values is NaN: intermediate values overflowed "
               "to inf and -inf, and inf - inf is NaN";
    return "the determinant of these finite values overflows to " + numberText(d) +
           " (past the largest double, about 1.8e308)";
}

constexpr const char* kAllowHint = " (--allow-nonfinite prints it anyway)";

// ------------------------------------------------------------------------------------------
// The commands

// Below this estimate of the reciprocal condition number a solution may have lost most of its
// digits (Octave warns below the machine epsilon; this is a little earlier).
constexpr double kCloseToSingular = 1e-12;

// --method exact: the expansion's result is said to differ from elimination's when they differ
// by more than this, relatively (in the largest element, for an inverse). Elimination's result
// is within about n * 2^-53 / rcond of the true one, so a larger difference is the expansion's.
constexpr double kExpansionDiffers = 1e-8;
constexpr const char* kExpansionDiffersText = "1e-8";

// --method exact: below this reciprocal condition estimate elimination's own result may be off
// by more than kExpansionDiffers, so agreement with it no longer vouches for the expansion.
constexpr double kExpansionUnchecked = 1e-8;
constexpr const char* kExpansionUncheckedText = "1e-8";

// "1.23e-17": three significant digits, enough for a condition estimate.
std::string shortText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// When every element of the square m is an integer, the product of the absolute sums of its rows
// that are not all zero; else nothing. Below 2^53 it proves the expansion exact: each term of a
// minor's expansion is a signed product of one element from each of the minor's rows, so the
// terms and every partial sum are at most the product of those rows' absolute sums; an integer
// row that is not all zero sums to at least 1, so that is at most the bound, and below 2^53 every
// integer is a double and every sum and product of them is exact. A term holding a zero row is
// an exact zero. (The sums are rounded up only past 2^53 and the product is rounded
// monotonically, so a bound below 2^53 is never a rounded-down larger one.)
std::optional<double> exactBound(const Matrix& m) {
    const int32_t n = m.rows();
    if (m.columns() != n || n < 0) return std::nullopt;
    double bound = 1.0;
    for (int32_t r = 0; r < n; ++r) {
        double sum = 0.0;
        for (int32_t c = 0; c < n; ++c) {
            const double x = m.getElementAtRow(r, c).value_or(0.0);
            if (!std::isfinite(x) || x != std::trunc(x)) return std::nullopt;
            sum += std::fabs(x);
        }
        if (sum != 0.0) bound *= sum;
    }
    return bound;
}

constexpr double kTwoTo53 = 9007199254740992.0;

// How det and inverse compute their result.
struct Way {
    bool expansion = false;  // the exact expansion, else elimination
    bool proven = false;     // the expansion is provably exact for this matrix
    double bound = 0.0;      // exactBound, when proven
};

// --method auto takes the expansion only where it is provably exact (and the matrix small);
// --verbose says which way was taken and why.
Way chooseWay(const Invocation& call, const Matrix& m) {
    const std::optional<double> bound = exactBound(m);
    Way way;
    way.proven = bound && *bound < kTwoTo53;
    way.bound = bound.value_or(0.0);
    switch (call.options.method) {
        case Method::exact:
            way.expansion = true;
            break;
        case Method::elimination:
            way.expansion = false;
            break;
        case Method::automatic:
            way.expansion = way.proven && m.rows() <= kExactUpTo;
            break;
    }
    if (!way.expansion) way.proven = false;
    if (!call.options.verbose) return way;
    const std::string name = commandName(call);
    if (way.proven)
        std::fprintf(stderr,
                     "%s: by the exact expansion, exact here: every element is an integer and "
                     "the rows' absolute sums multiply to %s, below 2^53\n",
                     name.c_str(), numberText(way.bound).c_str());
    else if (way.expansion)
        std::fprintf(stderr, "%s: by the exact expansion, checked against elimination\n",
                     name.c_str());
    else if (call.options.method == Method::elimination)
        std::fprintf(stderr, "%s: by elimination with partial pivoting\n", name.c_str());
    else {
        std::string reason =
            "it is larger than " + std::to_string(kExactUpTo) + "×" + std::to_string(kExactUpTo);
        if (!bound)
            reason = "not every element is an integer";
        else if (*bound >= kTwoTo53)
            reason =
                "the rows' absolute sums multiply to " + shortText(*bound) + ", not less than 2^53";
        std::fprintf(stderr,
                     "%s: by elimination with partial pivoting, as the exact expansion is not "
                     "provably exact here: %s (--method exact takes it anyway)\n",
                     name.c_str(), reason.c_str());
    }
    return way;
}

// Warns, as Octave does, when a solution from m may have lost most of its digits.
void warnIfIllConditioned(const std::string& name, const Matrix& m) {
    const Number rcond = m.reciprocalCondition();
    if (!rcond || !(*rcond < kCloseToSingular)) return;
    std::fprintf(stderr,
                 "%s: warning: result may be inaccurate: matrix is close to singular, rcond = "
                 "%s\n",
                 name.c_str(), shortText(*rcond).c_str());
}

// The largest magnitude among m's elements (NaN when one is NaN).
double largestMagnitude(const Matrix& m) {
    double most = 0.0;
    for (int32_t r = 0; r < m.rows(); ++r)
        for (int32_t c = 0; c < m.columns(); ++c) {
            const double x = std::fabs(m.getElementAtRow(r, c).value_or(0.0));
            if (std::isnan(x)) return x;
            most = std::max(most, x);
        }
    return most;
}

// |a - b| / |b|, b being elimination's result: 0 when they are equal, inf when only b is 0.
double relativeDifference(double difference, double reference) {
    if (difference == 0.0) return 0.0;
    return reference == 0.0 ? std::numeric_limits<double>::infinity() : difference / reference;
}

// --method exact, where the expansion is not provably exact: warns when its result differs from
// elimination's by more than kExpansionDiffers relatively (relative NaN: a result is not finite,
// so there is nothing to compare), or else when the condition estimate says that elimination
// cannot vouch for it.
void checkExpansion(const std::string& name, const Matrix& m, double relative) {
    if (std::isnan(relative)) return;
    if (relative > kExpansionDiffers) {
        std::fprintf(stderr,
                     "%s: warning: the exact expansion differs from elimination by a relative "
                     "%s (more than %s): it has lost digits to cancellation; --method "
                     "elimination gives the stable result\n",
                     name.c_str(), shortText(relative).c_str(), kExpansionDiffersText);
        return;
    }
    const Number rcond = m.reciprocalCondition();
    if (rcond && *rcond < kExpansionUnchecked)
        std::fprintf(stderr,
                     "%s: warning: the exact expansion may have lost digits: the matrix is "
                     "ill-conditioned (rcond = %s, below %s)\n",
                     name.c_str(), shortText(*rcond).c_str(), kExpansionUncheckedText);
}

// m's reciprocal condition estimate when m is far from singular, else nothing: a determinant of
// 0 from such a matrix is an underflow, not a singular matrix.
Number wellConditioned(const Matrix& m) {
    const Number rcond = m.reciprocalCondition();
    if (rcond && *rcond >= kCloseToSingular) return rcond;
    return std::nullopt;
}

void requireSquare(const std::string& name, const Matrix& m) {
    if (m.rows() != m.columns())
        fail(kNoResult, name + ": the matrix is " + shapeText(m) + ", not square");
}

// Fails when result, made from finite operands, holds an infinity or a NaN.
void refuseOverflow(const Invocation& call, const Matrix& result, bool finiteOperands) {
    if (call.options.allowNonfinite || !finiteOperands || allFinite(result)) return;
    fail(kNoResult, commandName(call) +
                        ": an element of the result overflows (passes the largest double, about "
                        "1.8e308) although every element given is finite" +
                        kAllowHint);
}

}  // namespace

// Says on standard error, as numpy does, that result holds infinities or NaNs although every
// operand was finite (an overflow, a division by zero, inf - inf). The result is the defined
// one, so the command still succeeds.
void warnNonfinite(const Invocation& call, int64_t count) {
    if (count == 0) return;
    std::fprintf(stderr,
                 "%s: warning: %lld %s of the result %s inf or NaN although every value given is "
                 "finite (an overflow past about 1.8e308, a division by 0, or inf - inf)\n",
                 commandName(call).c_str(), static_cast<long long>(count),
                 count == 1 ? "element" : "elements", count == 1 ? "is" : "are");
}

namespace {

void warnIfNonfinite(const Invocation& call, const Matrix& result, bool finiteOperands) {
    if (!finiteOperands) return;
    int64_t count = 0;
    for (int32_t r = 0; r < result.rows(); ++r)
        for (int32_t c = 0; c < result.columns(); ++c)
            if (!std::isfinite(result.getElementAtRow(r, c).value_or(0.0))) ++count;
    warnNonfinite(call, count);
}

int det(const Invocation& call) {
    MatrixPtr m = load(call, 0);
    requireSquare("det", *m);
    const Way way = chooseWay(call, *m);
    Number d;
    if (way.expansion) {
        checkTables("det", m->rows(), 2, "determinant");
        Progress progress("velkar: det: working on a " + shapeText(*m) + " exact determinant…");
        d = m->getDeterminant();
    } else {
        Progress progress("velkar: det: eliminating a " + shapeText(*m) + " matrix…");
        d = m->determinantByElimination();
    }
    if (!std::isfinite(*d) && !call.options.allowNonfinite && allFinite(*m))
        fail(kNoResult, "det: " + nonfiniteDeterminant(*d) + kAllowHint);
    if (std::fpclassify(*d) == FP_SUBNORMAL)
        std::fprintf(stderr, "det: warning: the determinant %s is subnormal: digits are lost\n",
                     numberText(*d).c_str());
    if (*d == 0.0) {
        if (const Number rcond = wellConditioned(*m))
            std::fprintf(stderr,
                         "det: warning: the determinant underflows to 0, but the matrix is not "
                         "singular (rcond = %s)\n",
                         shortText(*rcond).c_str());
    } else if (way.expansion && !way.proven) {
        const double reference = m->determinantByElimination().value_or(0.0);
        checkExpansion("det", *m,
                       std::isfinite(*d) && std::isfinite(reference)
                           ? relativeDifference(std::fabs(*d - reference), std::fabs(reference))
                           : std::numeric_limits<double>::quiet_NaN());
    } else if (!way.expansion && allFinite(*m)) {
        warnIfIllConditioned("det", *m);
    }
    writeResult(*Matrix::initWithValue(*d, 1, 1), call.options.format);
    return kDone;
}

// The largest difference between the elements of a and b (same shape), relative to b's largest
// element; NaN when either holds an element that is not finite.
double relativeDifference(const Matrix& a, const Matrix& b) {
    double most = 0.0;
    for (int32_t r = 0; r < a.rows(); ++r)
        for (int32_t c = 0; c < a.columns(); ++c) {
            const double x = a.getElementAtRow(r, c).value_or(0.0);
            const double y = b.getElementAtRow(r, c).value_or(0.0);
            if (!std::isfinite(x) || !std::isfinite(y))
                return std::numeric_limits<double>::quiet_NaN();
            most = std::max(most, std::fabs(x - y));
        }
    return relativeDifference(most, largestMagnitude(b));
}

int inverse(const Invocation& call) {
    MatrixPtr m = load(call, 0);
    requireSquare("inverse", *m);
    const bool finite = allFinite(*m);
    const Way way = chooseWay(call, *m);
    MatrixPtr result;
    if (!way.expansion) {
        Progress progress("velkar: inverse: eliminating a " + shapeText(*m) + " matrix…");
        result = m->inverseByElimination();
        if (!result)
            fail(kNoResult, "inverse: the matrix is singular (a pivot of 0 in elimination)");
    } else {
        checkTables("inverse", m->rows(), 4, "inverse");
        Progress progress("velkar: inverse: working on a " + shapeText(*m) + " exact inverse…");
        // The inverse is the cofactors times 1 / determinant: a determinant that is not finite,
        // or whose reciprocal is not, makes every element meaningless, even where it is finite.
        const double d = m->getDeterminant().value_or(0.0);
        if (d == 0.0) {
            if (const Number rcond = wellConditioned(*m))
                fail(kNoResult,
                     "inverse: the determinant underflows to 0, but the matrix is not "
                     "singular (rcond = " +
                         shortText(*rcond) + "): --method elimination inverts it");
            fail(kNoResult, "inverse: the matrix is singular (determinant " + numberText(d) + ")");
        }
        if (finite && !call.options.allowNonfinite) {
            if (!std::isfinite(d))
                fail(kNoResult, "inverse: " + nonfiniteDeterminant(d) + kAllowHint);
            if (!std::isfinite(1.0 / d))
                fail(kNoResult, "inverse: the determinant " + numberText(d) +
                                    " underflows to a subnormal number, and its reciprocal is " +
                                    numberText(1.0 / d) + kAllowHint);
        }
        result = m->inverse();
    }
    refuseOverflow(call, *result, finite);
    if (!way.expansion) {
        warnIfIllConditioned("inverse", *m);
    } else if (!way.proven) {
        const MatrixPtr reference = m->inverseByElimination();
        if (!reference)
            std::fprintf(stderr,
                         "inverse: warning: elimination finds the matrix singular (a pivot of 0): "
                         "the exact expansion's result is not to be trusted\n");
        else
            checkExpansion("inverse", *m, relativeDifference(*result, *reference));
    }
    writeResult(*result, call.options.format);
    return kDone;
}

int solve(const Invocation& call) {
    auto [a, b] = loadPair(call);
    if (a->rows() != a->columns()) fail(kNoResult, "solve: A is " + shapeText(*a) + ", not square");
    if (b->rows() != a->rows())
        fail(kNoResult, "solve: A is " + shapeText(*a) + " and B is " + shapeText(*b) +
                            ": B needs " + std::to_string(a->rows()) + " rows");
    MatrixPtr x;
    {
        Progress progress("velkar: solve: eliminating a " + shapeText(*a) + " matrix…");
        x = a->solve(b);
    }
    if (!x) fail(kNoResult, "solve: A is singular (a pivot of 0 in elimination)");
    refuseOverflow(call, *x, allFinite(*a) && allFinite(*b));
    warnIfIllConditioned("solve", *a);
    writeResult(*x, call.options.format);
    return kDone;
}

int transpose(const Invocation& call) {
    MatrixPtr m = load(call, 0);
    writeResult(*m->transpose(), call.options.format);
    return kDone;
}

int multiply(const Invocation& call) {
    auto [left, right] = loadPair(call);
    MatrixPtr result;
    {
        Progress progress("velkar: multiply: working on " + shapeText(*left) + " times " +
                          shapeText(*right) + "…");
        result = left->multiplyMatrix(right);
    }
    if (!result)
        fail(kNoResult, "multiply: " + shapeText(*left) + " times " + shapeText(*right) +
                            ": the inner sizes differ");
    warnIfNonfinite(call, *result, allFinite(*left) && allFinite(*right));
    writeResult(*result, call.options.format);
    return kDone;
}

// add and subtract: op of the two matrices, whose shapes must be equal ("plus" or "minus" in
// the message that says they are not).
int elementwise(const Invocation& call, MatrixPtr (Matrix::*op)(const MatrixPtr&) const,
                const char* verb) {
    auto [left, right] = loadPair(call);
    MatrixPtr result = (left.get()->*op)(right);
    if (!result)
        fail(kNoResult, commandName(call) + ": " + shapeText(*left) + " " + verb + " " +
                            shapeText(*right) + ": the shapes differ");
    warnIfNonfinite(call, *result, allFinite(*left) && allFinite(*right));
    writeResult(*result, call.options.format);
    return kDone;
}

int add(const Invocation& call) {
    return elementwise(call, &Matrix::addMatrix, "plus");
}

int subtract(const Invocation& call) {
    return elementwise(call, &Matrix::subtractMatrix, "minus");
}

// scale, add-scalar, subtract-scalar and divide: op of the matrix and the scalar X.
int withScalar(const Invocation& call, MatrixPtr (Matrix::*op)(Number) const) {
    const double x = scalarOperand(call);
    const MatrixPtr m = load(call, 0);
    const MatrixPtr result = (m.get()->*op)(x);
    warnIfNonfinite(call, *result, std::isfinite(x) && allFinite(*m));
    writeResult(*result, call.options.format);
    return kDone;
}

int scale(const Invocation& call) {
    return withScalar(call, &Matrix::multiplyScalar);
}

int addScalar(const Invocation& call) {
    return withScalar(call, &Matrix::addScalar);
}

int subtractScalar(const Invocation& call) {
    return withScalar(call, &Matrix::subtractScalar);
}

int divide(const Invocation& call) {
    return withScalar(call, &Matrix::divideScalar);
}

int square(const Invocation& call) {
    const MatrixPtr m = load(call, 0);
    const MatrixPtr result = m->squareElements();
    warnIfNonfinite(call, *result, allFinite(*m));
    writeResult(*result, call.options.format);
    return kDone;
}

// row, column, remove-row and remove-column: op at position I (of a row) or J (of a column).
int atPosition(const Invocation& call, MatrixPtr (Matrix::*op)(int32_t) const, bool row) {
    MatrixPtr m = load(call, 0);
    const int32_t index =
        indexIn(call.operands[1], row ? m->rows() : m->columns(),
                commandName(call) + (row ? ": I" : ": J"), row ? "row" : "column");
    writeResult(*(m.get()->*op)(index), call.options.format);
    return kDone;
}

int row(const Invocation& call) {
    return atPosition(call, &Matrix::getRowAtIndex, true);
}

int column(const Invocation& call) {
    return atPosition(call, &Matrix::getColumnAtIndex, false);
}

int block(const Invocation& call) {
    MatrixPtr m = load(call, 0);
    const int32_t r1 = indexIn(call.operands[1], m->rows(), "block: R1", "row");
    const int32_t r2 = indexIn(call.operands[2], m->rows(), "block: R2", "row");
    const int32_t c1 = indexIn(call.operands[3], m->columns(), "block: C1", "column");
    const int32_t c2 = indexIn(call.operands[4], m->columns(), "block: C2", "column");
    if (r2 < r1 || c2 < c1)
        fail(kNoResult, "block: rows " + call.operands[1] + " to " + call.operands[2] +
                            ", columns " + call.operands[3] + " to " + call.operands[4] +
                            ": a range ends before it starts");
    writeResult(*m->getSubMatrixFromRow(r1, r2 + 1, c1, c2 + 1), call.options.format);
    return kDone;
}

// insert-row and insert-column: VALUES as a new row I or column J, as many as the matrix has
// columns or rows.
int insertLine(const Invocation& call, bool row) {
    const std::string name = commandName(call);
    MatrixPtr m = load(call, 0);
    const int32_t count = row ? m->rows() : m->columns();
    const int32_t length = std::max(row ? m->columns() : m->rows(), 0);
    const int32_t at = indexIn(call.operands[1], static_cast<int64_t>(count) + 1,
                               name + (row ? ": I" : ": J"), row ? "row" : "column");
    const std::vector<double> values = parseValues(call.operands[2], name + ": VALUES");
    if (values.size() != static_cast<size_t>(length))
        fail(kNoResult, name + ": " + std::to_string(values.size()) +
                            (values.size() == 1 ? " value" : " values") + " for a " +
                            shapeText(*m) + " matrix, which needs " + std::to_string(length));
    MatrixPtr result = row ? m->insertRow(values, at) : m->insertColumn(values, at);
    if (!result)
        fail(kNoResult, name + ": the matrix cannot grow by a " + (row ? "row" : "column"));
    writeResult(*result, call.options.format);
    return kDone;
}

int insertRow(const Invocation& call) {
    return insertLine(call, true);
}

int insertColumn(const Invocation& call) {
    return insertLine(call, false);
}

int removeRow(const Invocation& call) {
    return atPosition(call, &Matrix::removeRowAtIndex, true);
}

int removeColumn(const Invocation& call) {
    return atPosition(call, &Matrix::removeColumnAtIndex, false);
}

// sum, mean and std: one value per column as a 1 x columns() matrix, or with --rows one per row
// as a rows() x 1 matrix.
int perAxis(const Invocation& call, Number (Matrix::*ofRow)(int32_t) const,
            Number (Matrix::*ofColumn)(int32_t) const) {
    if (call.options.perRow && call.options.perColumn)
        fail(kBadInput, commandName(call) + ": give --rows or --columns, not both");
    MatrixPtr m = load(call, 0);
    const bool rows = call.options.perRow;
    const int32_t count = std::max(rows ? m->rows() : m->columns(), 0);
    Row values(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        values[static_cast<size_t>(i)] = (m.get()->*(rows ? ofRow : ofColumn))(i).value_or(0.0);
    MatrixPtr result;
    if (rows) {
        Grid grid(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            grid[i] = {values[i]};
        result = Matrix::initWithArray(grid, count, 1);
    } else {
        result = Matrix::initWithArray(Grid{values}, 1, count);
    }
    warnIfNonfinite(call, *result, allFinite(*m));
    writeResult(*result, call.options.format);
    return kDone;
}

int sum(const Invocation& call) {
    return perAxis(call, &Matrix::sumRowAtIndex, &Matrix::sumColumnAtIndex);
}

int mean(const Invocation& call) {
    return perAxis(call, &Matrix::meanAtRowIndex, &Matrix::meanAtColumnIndex);
}

int standardDeviation(const Invocation& call) {
    return perAxis(call, &Matrix::standardDevAtRowIndex, &Matrix::standardDevAtColumnIndex);
}

// A table of the sum, mean and population standard deviation of every column, or with --rows of
// every row, counted from 1; padded columns for text, one record a line with a header for csv and
// tsv.
int stats(const Invocation& call) {
    if (call.options.perRow && call.options.perColumn)
        fail(kBadInput, "stats: give --rows or --columns, not both");
    MatrixPtr m = load(call, 0);
    int64_t nonfinite = 0;
    const auto text = [&nonfinite](const Number& n) {
        if (n && !std::isfinite(*n)) ++nonfinite;
        return n ? numberText(*n) : std::string("-");
    };
    std::vector<std::vector<std::string>> table;
    const bool records = call.options.format != OutputFormat::text;
    if (records)
        table.push_back({"of", "index", "sum", "mean", "standard deviation"});
    else
        table.push_back({"", "sum", "mean", "standard deviation"});
    const auto add = [&](const char* of, int32_t i, const Number& s, const Number& mu,
                         const Number& sd) {
        if (records)
            table.push_back({of, std::to_string(i + 1), text(s), text(mu), text(sd)});
        else
            table.push_back(
                {std::string(of) + " " + std::to_string(i + 1), text(s), text(mu), text(sd)});
    };
    if (call.options.perRow)
        for (int32_t r = 0; r < m->rows(); ++r)
            add("row", r, m->sumRowAtIndex(r), m->meanAtRowIndex(r), m->standardDevAtRowIndex(r));
    else
        for (int32_t c = 0; c < m->columns(); ++c)
            add("column", c, m->sumColumnAtIndex(c), m->meanAtColumnIndex(c),
                m->standardDevAtColumnIndex(c));
    if (allFinite(*m)) warnNonfinite(call, nonfinite);
    Output out;
    if (records) {
        const char delimiter = delimiterOf(call.options.format);
        for (const auto& line : table) {
            std::string row;
            for (size_t i = 0; i < line.size(); ++i) {
                if (i > 0) row += delimiter;
                row += line[i];
            }
            out.text(row + "\n");
        }
    } else {
        std::vector<size_t> width(4, 0);
        for (const auto& line : table)
            for (size_t i = 0; i < line.size(); ++i)
                width[i] = std::max(width[i], line[i].size());
        for (const auto& line : table) {
            std::string row;
            for (size_t i = 0; i < line.size(); ++i) {
                row += line[i];
                if (i + 1 < line.size()) row.append(width[i] - line[i].size() + 2, ' ');
            }
            out.text(row + "\n");
        }
    }
    out.finish();
    return kDone;
}

int show(const Invocation& call) {
    MatrixPtr m = load(call, 0);
    std::fprintf(stderr, "%s: %s\n", displayName(call.operands[0]).c_str(), shapeText(*m).c_str());
    writeResult(*m, call.options.format);
    return kDone;
}

int shape(const Invocation& call) {
    MatrixPtr m = load(call, 0);
    writeResult(*Matrix::initWithArray(
                    {{static_cast<double>(m->rows()), static_cast<double>(m->columns())}}, 1, 2),
                call.options.format);
    return kDone;
}

// The table. An example is one shell command and what it prints.
const Command kCommands[] = {
    {"det", nullptr, "FILE", 1, 0, kTakesNonfinite | kTakesMethod,
     "The determinant of a square matrix",
     "Prints the determinant as one number on one line.\n"
     "--method auto (the default): Gaussian elimination with partial pivoting (n³/3 steps), with\n"
     "a warning when the matrix is close to singular (reciprocal condition estimate below\n"
     "1e-12); but the exact expansion where it is provably exact: up to 16 × 16, every element an\n"
     "integer and the rows' absolute sums multiplying to less than 2^53 (there an 8 × 8 integer\n"
     "matrix gives 72178514164, not 72178514164.00002). --verbose says which method ran, and why.\n"
     "--method exact: the cofactor expansion along the first row, the library's definition, exact\n"
     "in its order of operations but not in its result: on an ill-conditioned matrix it can lose\n"
     "every digit. Its time and tables double with each row, and tables that cannot fit in memory\n"
     "are refused at once. Unless it is provably exact, elimination is computed too, with a\n"
     "warning when the two differ by more than a relative 1e-8 or the condition estimate is\n"
     "below 1e-8. --method elimination: always elimination.\n"
     "A result that is inf or NaN although every element is finite is refused (exit status 1)\n"
     "with the reason, unless --allow-nonfinite is given; a subnormal result, or 0 from a matrix\n"
     "that is not singular, is printed with a warning.",
     "$ printf '4 7\\n2 6\\n' | velkar det -\n10", det},
    {"inverse", "inv", "FILE", 1, 0, kTakesNonfinite | kTakesMethod,
     "The inverse of a square matrix",
     "Prints the inverse as a matrix: by elimination the solution of A X = I, by the exact\n"
     "expansion the transposed cofactors times 1 / determinant; --method and --verbose as for det\n"
     "(auto: elimination, but the expansion where it is provably exact; --method exact warns when\n"
     "elimination's inverse differs by more than a relative 1e-8 in the largest element).\n"
     "A singular matrix has none (exit status 1); neither has a matrix of finite elements whose\n"
     "result would not be finite (a determinant that overflows or underflows, an element past the\n"
     "largest double), unless --allow-nonfinite is given.\n"
     "By elimination, warns as Octave does when the matrix is close to singular (reciprocal\n"
     "condition estimate below 1e-12): the result may then have lost most of its digits.",
     "$ printf '4 7\\n2 6\\n' | velkar inverse -\n0.6000000000000001 -0.7000000000000001\n-0.2 0.4",
     inverse},
    {"solve", nullptr, "A B", 2, 0, kTakesNonfinite, "The solution X of A X = B",
     "Prints X, the solution of A X = B for a square A (one column of X for each column of B),\n"
     "by Gaussian elimination with partial pivoting. A singular A has none (exit status 1);\n"
     "warns, as Octave does, when A is close to singular (reciprocal condition estimate below\n"
     "1e-12).",
     "$ printf '3\\n5\\n' > b.txt; printf '2 1\\n1 3\\n' | velkar solve - b.txt\n0.8\n1.4", solve},
    {"transpose", nullptr, "FILE", 1, 0, 0, "The transpose",
     "Prints the matrix turned about its diagonal: columns × rows.",
     "$ printf '1 2 3\\n' | velkar transpose -\n1\n2\n3", transpose},
    {"multiply", "mul", "A B", 2, 0, 0, "The matrix product A B",
     "Prints the product of A (on the left) and B; A's column count must equal B's row count.",
     "$ printf '3\\n4\\n' > b.txt; printf '1 2\\n' | velkar multiply - b.txt\n11", multiply},
    {"add", nullptr, "A B", 2, 0, 0, "The element-wise sum A + B",
     "Prints A + B, element by element; the shapes must be equal.",
     "$ printf '10 20\\n' > b.txt; printf '1 2\\n' | velkar add - b.txt\n11 22", add},
    {"subtract", nullptr, "A B", 2, 0, 0, "The element-wise difference A - B",
     "Prints A - B, element by element; the shapes must be equal.",
     "$ printf '10 20\\n' > b.txt; printf '1 2\\n' | velkar subtract - b.txt\n-9 -18", subtract},
    {"scale", nullptr, "FILE X", 2, 1, kTakesBy, "Every element times X",
     "Prints the matrix with every element multiplied by X (X may also be given as --by X).",
     "$ printf '1 2\\n' | velkar scale - --by 0.5\n0.5 1", scale},
    {"add-scalar", nullptr, "FILE X", 2, 1, kTakesBy, "X added to every element",
     "Prints the matrix with X added to every element (adding 0 turns -0 into 0).",
     "$ printf '1 2\\n' | velkar add-scalar - 10\n11 12", addScalar},
    {"subtract-scalar", nullptr, "FILE X", 2, 1, kTakesBy, "X subtracted from every element",
     "Prints the matrix with X subtracted from every element.",
     "$ printf '1 2\\n' | velkar subtract-scalar - -1\n2 3", subtractScalar},
    {"divide", nullptr, "FILE X", 2, 1, kTakesBy, "Every element divided by X",
     "Prints the matrix with every element multiplied by 1 / X (the reciprocal rounded first, so\n"
     "the last digit may differ from a plain division; X = 0 gives inf and NaN).",
     "$ printf '1 2\\n' | velkar divide - 4\n0.25 0.5", divide},
    {"square", nullptr, "FILE", 1, 0, 0, "Every element squared",
     "Prints the matrix with every element multiplied by itself.",
     "$ printf '1 -3\\n' | velkar square -\n1 9", square},
    {"row", nullptr, "FILE I", 2, 0, 0, "Row I (from 1)",
     "Prints row I of the matrix as a 1-row matrix. I counts from 1.",
     "$ printf '1 2\\n3 4\\n' | velkar row - 2\n3 4", row},
    {"column", nullptr, "FILE J", 2, 0, 0, "Column J (from 1)",
     "Prints column J of the matrix as a 1-column matrix. J counts from 1.",
     "$ printf '1 2\\n3 4\\n' | velkar column - 2\n2\n4", column},
    {"block", nullptr, "FILE R1 R2 C1 C2", 5, 0, 0, "Rows R1 to R2, columns C1 to C2",
     "Prints the block of rows R1 to R2 and columns C1 to C2, both ends included, counted from 1;\n"
     "every position must lie in the matrix.",
     "$ printf '1 2 3\\n4 5 6\\n' | velkar block - 1 2 2 3\n2 3\n5 6", block},
    {"insert-row", nullptr, "FILE I VALUES", 3, 0, 0, "The matrix with VALUES as new row I",
     "Prints the matrix with a new row I (from 1; rows + 1 appends) holding VALUES, one argument\n"
     "of numbers separated by commas or blanks, as many as the matrix has columns.",
     "$ printf '1 2\\n' | velkar insert-row - 1 7,8\n7 8\n1 2", insertRow},
    {"insert-column", nullptr, "FILE J VALUES", 3, 0, 0, "The matrix with VALUES as new column J",
     "Prints the matrix with a new column J (from 1; columns + 1 appends) holding VALUES, one\n"
     "argument of numbers separated by commas or blanks, as many as the matrix has rows.",
     "$ printf '1\\n2\\n' | velkar insert-column - 2 '7 8'\n1 7\n2 8", insertColumn},
    {"remove-row", nullptr, "FILE I", 2, 0, 0, "The matrix without row I",
     "Prints the matrix without row I (from 1).",
     "$ printf '1 2\\n3 4\\n' | velkar remove-row - 1\n3 4", removeRow},
    {"remove-column", nullptr, "FILE J", 2, 0, 0, "The matrix without column J",
     "Prints the matrix without column J (from 1).",
     "$ printf '1 2\\n3 4\\n' | velkar remove-column - 1\n2\n4", removeColumn},
    {"sum", nullptr, "FILE", 1, 0, kTakesAxis, "The sum of every column (or row)",
     "Prints the sum of each column as a 1-row matrix, or with --rows the sum of each row as a\n"
     "1-column matrix; values added in ascending order from 0, one rounding each.",
     "$ printf '1 2\\n3 4\\n' | velkar sum - --rows\n3\n7", sum},
    {"mean", nullptr, "FILE", 1, 0, kTakesAxis, "The mean of every column (or row)",
     "Prints the mean (sum / n) of each column as a 1-row matrix, or with --rows of each row as a\n"
     "1-column matrix.",
     "$ printf '1 2\\n3 4\\n' | velkar mean -\n2 3", mean},
    {"std", nullptr, "FILE", 1, 0, kTakesAxis,
     "The population standard deviation of every column (or row)",
     "Prints the population standard deviation (divided by n, not n - 1) of each column as a\n"
     "1-row matrix, or with --rows of each row as a 1-column matrix.",
     "$ printf '1 2\\n3 4\\n' | velkar std -\n1 1", standardDeviation},
    {"stats", nullptr, "FILE", 1, 0, kTakesAxis | kPrintsTable,
     "Sum, mean and standard deviation of every column (or row)",
     "Prints a table of the sum, mean and population standard deviation (divided by n, not\n"
     "n - 1) of every column, or with --rows of every row, counted from 1. --format csv (or tsv)\n"
     "prints one record a line, after the header of,index,sum,mean,standard deviation.",
     "$ printf '1 2\\n3 4\\n' | velkar stats - --format csv\nof,index,sum,mean,standard "
     "deviation\ncolumn,1,4,2,1\ncolumn,2,6,3,1",
     stats},
    {"show", nullptr, "FILE", 1, 0, 0, "The matrix as read",
     "Prints the matrix as read, and its shape (FILE: ROWS×COLUMNS) on standard error.",
     "$ printf '1,2\\n3,4\\n' | velkar show --delimiter , -\n1 2\n3 4", show},
    {"shape", nullptr, "FILE", 1, 0, 0, "The row and column counts",
     "Prints the row count and the column count as a 1 × 2 matrix.",
     "$ printf '1 2 3\\n4 5 6\\n' | velkar shape -\n2 3", shape},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

const Command* findCommand(const std::string& name) {
    for (const Command& command : kCommands)
        if (name == command.name || (command.alias && name == command.alias)) return &command;
    return nullptr;
}

}  // namespace velkar::tool
