// velkar: the library's operations from a shell.
//
// Every subcommand loads its matrices with Matrix::initWithContentsFromFile, runs one operation
// and writes the result to standard output in the text matrix format: one row per line, elements
// separated by one space, each the shortest text that reads back as the same double. Errors are
// one line on standard error; the exit code is 0 when the result was written, 1 when there is no
// result (a shape that does not fit, a singular matrix, not enough memory) and 2 for a usage
// error or an input that cannot be read.
//
// Editors end a file with a line break, which the loader reads as one more row (holding a single
// 0), so the tool drops exactly one line break at the very end of each input unless --exact is
// given. When the text handed to the loader differs from the file (that break dropped, or the
// input read from a pipe), it goes through a private temporary file made by mkstemp and removed
// before the tool exits.
#include <Velkar/Velkar.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using velkar::Matrix;
using velkar::MatrixPtr;

constexpr int kDone = 0;
constexpr int kNoResult = 1;
constexpr int kBadInput = 2;

// The one-line message that ends a command, and its exit code.
struct Failure {
    int code;
    std::string message;
};

[[noreturn]] void fail(int code, std::string message) {
    throw Failure{code, std::move(message)};
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// A file name as messages show it: standard input is "<stdin>", and control characters become
// '?' so that every message stays on one line.
std::string displayName(const std::string& path) {
    if (path == "-") return "<stdin>";
    std::string name = path;
    for (char& ch : name)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return name;
}

// The shortest text that reads back as the same double: 1, 0.5, -0, 1e+20, inf, nan, -nan.
std::string numberText(double value) {
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "?";  // cannot happen: 32 bytes hold any double
    return std::string(buffer, end);
}

std::string shapeText(const Matrix& m) {
    return std::to_string(m.rows()) + "×" + std::to_string(m.columns());
}

// ------------------------------------------------------------------------------------------
// Output

// Buffered standard output; a failed write (a full disk, a closed descriptor) is reported.
class Output {
public:
    ~Output() { std::fflush(stdout); }

    void text(std::string_view s) {
        buffer_.append(s);
        if (buffer_.size() >= kFlushSize) flush();
    }
    void number(double value) {
        char digits[32];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
        if (error != std::errc()) end = digits;
        buffer_.append(digits, end);
        if (buffer_.size() >= kFlushSize) flush();
    }
    void finish() {
        flush();
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            fail(kNoResult, "cannot write to standard output: " + errnoText(errno));
    }

private:
    static constexpr std::size_t kFlushSize = 1 << 16;

    void flush() {
        if (!buffer_.empty() &&
            std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size())
            fail(kNoResult, "cannot write to standard output: " + errnoText(errno));
        buffer_.clear();
    }

    std::string buffer_;
};

// Writes m in the text matrix format: rows() lines of columns() elements. An element that a short
// row of a loaded grid lacks is written as 0, as every operation reads it.
void writeMatrix(Output& out, const Matrix& m) {
    const velkar::GridPtr grid = m.matrix();
    const int32_t columns = std::max<int32_t>(m.columns(), 0);
    for (int32_t r = 0; r < m.rows(); ++r) {
        std::span<const double> row;
        if (grid && static_cast<std::size_t>(r) < grid->size()) row = (*grid)[r];
        for (int32_t c = 0; c < columns; ++c) {
            if (c > 0) out.text(" ");
            out.number(static_cast<std::size_t>(c) < row.size() ? row[c] : 0.0);
        }
        out.text("\n");
    }
}

// ------------------------------------------------------------------------------------------
// Reading the input

// A file descriptor closed on scope exit.
class Descriptor {
public:
    explicit Descriptor(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
    bool owned_;
};

// Reads up to size bytes; returns how many were read (fewer only at the end of the file), or -1
// with errno set.
ssize_t readFully(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The temporary file of the moment (there is at most one), for the signal handler to remove.
char temporaryPath[4096];
volatile std::sig_atomic_t haveTemporary = 0;

extern "C" void removeTemporaryAndStop(int signal) {
    if (haveTemporary) ::unlink(temporaryPath);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A private temporary file (mode 0600, from mkstemp, in $TMPDIR when that is an absolute path,
// else /tmp), removed when the object goes or when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the
// tool. Its name never depends on the input.
class TemporaryFile {
public:
    TemporaryFile() {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = (dir && dir[0] == '/') ? dir : "/tmp";
        pattern += "/velkar-XXXXXX";
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) fail(kNoResult, "cannot make a temporary file: " + errnoText(errno));
        path_ = pattern;
        if (path_.size() < sizeof temporaryPath) {
            std::memcpy(temporaryPath, path_.c_str(), path_.size() + 1);
            haveTemporary = 1;
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        haveTemporary = 0;
        ::unlink(path_.c_str());
    }

    void write(const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(kNoResult, "cannot write a temporary file: " + errnoText(errno));
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    // Closes the file so that the loader reads all that was written.
    void close() {
        if (fd_ >= 0 && ::close(fd_) != 0) {
            fd_ = -1;
            fail(kNoResult, "cannot write a temporary file: " + errnoText(errno));
        }
        fd_ = -1;
    }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The length of the line break that ends text (one of U+000A, U+000B, U+000C, U+000D, U+0085,
// U+2028, U+2029, as the loader cuts lines), or 0. Only the bytes at the end are given.
std::size_t finalLineBreak(std::string_view tail) {
    const auto byte = [&](std::size_t fromEnd) {
        return static_cast<unsigned char>(tail[tail.size() - fromEnd]);
    };
    if (tail.empty()) return 0;
    if (byte(1) >= 0x0a && byte(1) <= 0x0d) return 1;
    if (tail.size() >= 2 && byte(2) == 0xc2 && byte(1) == 0x85) return 2;
    if (tail.size() >= 3 && byte(3) == 0xe2 && byte(2) == 0x80 &&
        (byte(1) == 0xa8 || byte(1) == 0xa9))
        return 3;
    return 0;
}

// Walks bytes as UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF) and
// counts what the loader would make of them: the lines and the tokens of the first line.
class TextScan {
public:
    void feed(const unsigned char* data, std::size_t size) {
        for (std::size_t i = 0; i < size && !invalidAt_; ++i)
            step(data[i]);
    }
    void finish() {
        if (!invalidAt_ && pending_ > 0) invalidAt_ = start_;
    }
    // The offset (from 0) of the first byte of the first ill-formed sequence.
    std::optional<std::uint64_t> invalidAt() const { return invalidAt_; }
    std::uint64_t lines() const { return lineBreaks_ + 1; }
    std::uint64_t firstLineTokens() const { return firstLineTokens_; }

private:
    void step(unsigned char b) {
        if (pending_ == 0) {
            start_ = offset_;
            low_ = 0x80;
            high_ = 0xbf;
            if (b < 0x80) {
                codePoint(b);
            } else if (b >= 0xc2 && b <= 0xdf) {
                begin(b & 0x1f, 1);
            } else if (b >= 0xe0 && b <= 0xef) {
                if (b == 0xe0) low_ = 0xa0;
                if (b == 0xed) high_ = 0x9f;
                begin(b & 0x0f, 2);
            } else if (b >= 0xf0 && b <= 0xf4) {
                if (b == 0xf0) low_ = 0x90;
                if (b == 0xf4) high_ = 0x8f;
                begin(b & 0x07, 3);
            } else {
                invalidAt_ = offset_;
            }
        } else if (b < low_ || b > high_) {
            invalidAt_ = start_;
        } else {
            low_ = 0x80;
            high_ = 0xbf;
            value_ = (value_ << 6) | (b & 0x3f);
            if (--pending_ == 0) codePoint(value_);
        }
        ++offset_;
    }
    void begin(std::uint32_t bits, int continuations) {
        value_ = bits;
        pending_ = continuations;
    }
    void codePoint(std::uint32_t cp) {
        const bool lineBreak =
            (cp >= 0x0a && cp <= 0x0d) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        const bool blank = cp == 0x09 || cp == 0x20 || cp == 0xa0 || cp == 0x1680 ||
                           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x202f || cp == 0x205f ||
                           cp == 0x3000;
        if (lineBreak)
            ++lineBreaks_;
        else if (blank && lineBreaks_ == 0)
            ++firstLineTokens_;
    }

    std::uint64_t offset_ = 0;
    std::uint64_t start_ = 0;
    int pending_ = 0;
    std::uint32_t value_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xbf;
    std::optional<std::uint64_t> invalidAt_;
    std::uint64_t lineBreaks_ = 0;
    std::uint64_t firstLineTokens_ = 1;
};

// Finds why the loader gave no matrix for the file at path (which holds the text of input).
[[noreturn]] void explainNoMatrix(const std::string& path, const std::string& name) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) fail(kBadInput, "cannot read " + name + ": " + errnoText(errno));
    TextScan scan;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        ssize_t n = readFully(file.get(), chunk.data(), chunk.size());
        if (n < 0) fail(kBadInput, "cannot read " + name + ": " + errnoText(errno));
        scan.feed(reinterpret_cast<const unsigned char*>(chunk.data()),
                  static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < chunk.size()) break;
    }
    scan.finish();
    if (scan.invalidAt())
        fail(kBadInput,
             name + " is not UTF-8 text (byte " + std::to_string(*scan.invalidAt()) + ")");
    constexpr std::uint64_t kLimit = std::numeric_limits<int32_t>::max();
    if (scan.lines() > kLimit)
        fail(kBadInput, name + " has " + std::to_string(scan.lines()) +
                            " lines, more than a matrix can hold (2147483647)");
    if (scan.firstLineTokens() > kLimit)
        fail(kBadInput, name + " has " + std::to_string(scan.firstLineTokens()) +
                            " values on its first line, more than a matrix can hold (2147483647)");
    fail(kBadInput, "cannot load " + name);
}

// Warns, on standard error, about every row whose length differs from the first row's.
void warnRagged(const Matrix& m, const std::string& name) {
    constexpr int kShown = 10;
    const velkar::GridPtr grid = m.matrix();
    if (!grid) return;
    const auto expected = static_cast<std::size_t>(std::max<int32_t>(m.columns(), 0));
    std::uint64_t ragged = 0;
    for (std::size_t r = 0; r < grid->size(); ++r) {
        const std::size_t length = (*grid)[r].size();
        if (length == expected) continue;
        if (++ragged <= kShown)
            std::fprintf(stderr, "%s:%zu: %zu value%s, the first line has %zu\n", name.c_str(),
                         r + 1, length, length == 1 ? "" : "s", expected);
    }
    if (ragged > kShown)
        std::fprintf(stderr, "%s: %llu more lines differ in length from the first\n", name.c_str(),
                     static_cast<unsigned long long>(ragged - kShown));
}

struct LoadOptions {
    bool exact = false;
};

// Loads the matrix in path ("-" for standard input), warns about ragged rows, and fails with the
// cause when there is no matrix.
MatrixPtr load(const std::string& path, const LoadOptions& options) {
    const std::string name = displayName(path);
    const bool standardInput = path == "-";
    Descriptor file(
        standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY),
        !standardInput);
    if (file.get() < 0) fail(kBadInput, "cannot read " + name + ": " + errnoText(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        fail(kBadInput, "cannot read " + name + ": " + errnoText(errno));
    if (S_ISDIR(info.st_mode)) fail(kBadInput, "cannot read " + name + ": " + errnoText(EISDIR));

    std::optional<TemporaryFile> copy;
    if (S_ISREG(info.st_mode) && !standardInput) {
        // A plain file is handed to the loader as it is, or copied without its final line break.
        const auto size = static_cast<std::uint64_t>(info.st_size);
        char tail[3];
        const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, 3));
        ssize_t got = 0;
        while ((got = ::pread(file.get(), tail, tailSize, static_cast<off_t>(size - tailSize))) <
                   0 &&
               errno == EINTR) {
        }
        if (got < 0) fail(kBadInput, "cannot read " + name + ": " + errnoText(errno));
        const std::size_t drop =
            options.exact ? 0
                          : finalLineBreak(std::string_view(tail, static_cast<std::size_t>(got)));
        if (drop > 0 && static_cast<std::size_t>(got) == tailSize) {
            copy.emplace();
            std::uint64_t left = size - drop;
            std::vector<char> chunk(1 << 16);
            while (left > 0) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                ssize_t n = readFully(file.get(), chunk.data(), want);
                if (n < 0) fail(kBadInput, "cannot read " + name + ": " + errnoText(errno));
                if (n == 0) break;  // the file shrank while it was read
                copy->write(chunk.data(), static_cast<std::size_t>(n));
                left -= static_cast<std::uint64_t>(n);
            }
            copy->close();
        }
    } else {
        // A pipe, a terminal or a device can be read once only: the loader gets a copy.
        std::string text;
        std::vector<char> chunk(1 << 16);
        for (;;) {
            ssize_t n = readFully(file.get(), chunk.data(), chunk.size());
            if (n < 0) fail(kBadInput, "cannot read " + name + ": " + errnoText(errno));
            text.append(chunk.data(), static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < chunk.size()) break;
        }
        if (!options.exact) text.resize(text.size() - finalLineBreak(text));
        copy.emplace();
        copy->write(text.data(), text.size());
        copy->close();
    }

    const std::string& loadPath = copy ? copy->path() : path;
    MatrixPtr m;
    try {
        m = Matrix::initWithContentsFromFile(loadPath);
    } catch (const std::bad_alloc&) {
        fail(kNoResult, "cannot load " + name + ": not enough memory");
    }
    if (!m) explainNoMatrix(loadPath, name);
    warnRagged(*m, name);
    return m;
}

// Reads a scalar argument: a decimal number as std::from_chars reads it (inf and nan included),
// with an optional leading '+' and nothing after it.
double parseScalar(const std::string& text, const std::string& what) {
    std::string_view digits = text;
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    double value = 0.0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        fail(kBadInput, what + " " + displayName(text) + " is out of the range of a double");
    if (error != std::errc() || end != digits.data() + digits.size())
        fail(kBadInput, what + " " + displayName(text) + " is not a number");
    return value;
}

// ------------------------------------------------------------------------------------------
// The subcommands

void writeResult(const MatrixPtr& result) {
    Output out;
    writeMatrix(out, *result);
    out.finish();
}

int det(const std::string& path, const LoadOptions& options) {
    MatrixPtr m = load(path, options);
    velkar::Number d = m->getDeterminant();
    if (!d) fail(kNoResult, "det: the matrix is " + shapeText(*m) + ", not square");
    Output out;
    out.number(*d);
    out.text("\n");
    out.finish();
    return kDone;
}

int inverse(const std::string& path, const LoadOptions& options) {
    MatrixPtr m = load(path, options);
    MatrixPtr result = m->inverse();
    if (!result) {
        if (m->rows() != m->columns())
            fail(kNoResult, "inverse: the matrix is " + shapeText(*m) + ", not square");
        const velkar::Number d = m->getDeterminant();
        fail(kNoResult,
             "inverse: the matrix is singular (determinant " + numberText(d.value_or(0.0)) + ")");
    }
    writeResult(result);
    return kDone;
}

int transpose(const std::string& path, const LoadOptions& options) {
    MatrixPtr m = load(path, options);
    MatrixPtr result = m->transpose();
    if (!result) fail(kNoResult, "transpose: no result for a " + shapeText(*m) + " matrix");
    writeResult(result);
    return kDone;
}

// The two operands of multiply, add and subtract; standard input can stand for one of them only.
std::pair<MatrixPtr, MatrixPtr> loadPair(const std::string& a, const std::string& b,
                                         const LoadOptions& options) {
    if (a == "-" && b == "-") fail(kBadInput, "standard input (-) can be read only once");
    MatrixPtr left = load(a, options);
    MatrixPtr right = load(b, options);
    return {std::move(left), std::move(right)};
}

int multiply(const std::string& a, const std::string& b, const LoadOptions& options) {
    auto [left, right] = loadPair(a, b, options);
    MatrixPtr result = left->multiplyMatrix(right);
    if (!result)
        fail(kNoResult, "multiply: " + shapeText(*left) + " times " + shapeText(*right) +
                            ": the inner sizes differ");
    writeResult(result);
    return kDone;
}

int add(const std::string& a, const std::string& b, const LoadOptions& options) {
    auto [left, right] = loadPair(a, b, options);
    MatrixPtr result = left->addMatrix(right);
    if (!result)
        fail(kNoResult,
             "add: " + shapeText(*left) + " plus " + shapeText(*right) + ": the shapes differ");
    writeResult(result);
    return kDone;
}

int subtract(const std::string& a, const std::string& b, const LoadOptions& options) {
    auto [left, right] = loadPair(a, b, options);
    MatrixPtr result = left->subtractMatrix(right);
    if (!result)
        fail(kNoResult, "subtract: " + shapeText(*left) + " minus " + shapeText(*right) +
                            ": the shapes differ");
    writeResult(result);
    return kDone;
}

int scale(const std::string& path, const std::string& by, const LoadOptions& options) {
    const double factor = parseScalar(by, "scale: --by");
    MatrixPtr m = load(path, options);
    MatrixPtr result = m->multiplyScalar(factor);
    if (!result) fail(kNoResult, "scale: no result for a " + shapeText(*m) + " matrix");
    writeResult(result);
    return kDone;
}

// A table of the sum, mean and population standard deviation of every row, then every column,
// counted from 1 as the lines of the file are. Columns are padded to their widest entry.
int stats(const std::string& path, const LoadOptions& options) {
    MatrixPtr m = load(path, options);
    std::vector<std::vector<std::string>> table;
    table.push_back({"", "sum", "mean", "standard deviation"});
    const auto text = [](const velkar::Number& n) { return n ? numberText(*n) : std::string("-"); };
    for (int32_t r = 0; r < m->rows(); ++r)
        table.push_back({"row " + std::to_string(r + 1), text(m->sumRowAtIndex(r)),
                         text(m->meanAtRowIndex(r)), text(m->standardDevAtRowIndex(r))});
    for (int32_t c = 0; c < m->columns(); ++c)
        table.push_back({"column " + std::to_string(c + 1), text(m->sumColumnAtIndex(c)),
                         text(m->meanAtColumnIndex(c)), text(m->standardDevAtColumnIndex(c))});
    std::vector<std::size_t> width(4, 0);
    for (const auto& line : table)
        for (std::size_t i = 0; i < line.size(); ++i)
            width[i] = std::max(width[i], line[i].size());
    Output out;
    for (const auto& line : table) {
        std::string row;
        for (std::size_t i = 0; i < line.size(); ++i) {
            row += line[i];
            if (i + 1 < line.size()) row.append(width[i] - line[i].size() + 2, ' ');
        }
        out.text(row);
        out.text("\n");
    }
    out.finish();
    return kDone;
}

int show(const std::string& path, const LoadOptions& options) {
    MatrixPtr m = load(path, options);
    Output out;
    out.text(shapeText(*m));
    out.text("\n");
    writeMatrix(out, *m);
    out.finish();
    return kDone;
}

std::string versionText() {
    // CLI11 ends the text with a line feed, and the version string ends with one already.
    std::string text = "Velkar version " + numberText(VelkarVersionNumber) + "\n" +
                       reinterpret_cast<const char*>(VelkarVersionString);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

constexpr const char* kFooter =
    R"text(Input: FILE is a text matrix, one row per line and the values of a row separated by
blanks; - reads standard input (for one operand only). Editors end a file with a line
break, which would read as one more row holding a single 0, so exactly one line break
at the very end of the input is ignored; --exact reads the text as it is. A CR LF pair
is two line breaks. Rows of another length than the first line are reported as
FILE:LINE warnings; a missing value reads as 0.

Output: one row per line, values separated by one space, each the shortest text that
reads back as the same double. Errors are one line on standard error; a byte offset
in "not UTF-8 text (byte N)" counts from 0.

Exit status: 0 done, 1 no result (shapes that do not fit, a singular matrix, not
enough memory), 2 usage or input error.
)text";

int run(int argc, char** argv) {
    CLI::App app("velkar: the Velkar matrix library's operations on text matrix files", "velkar");
    app.footer(kFooter);
    app.set_version_flag("--version", versionText, "Show the library's version data and exit");
    app.require_subcommand(1);
    app.fallthrough();

    LoadOptions options;
    app.add_flag("--exact", options.exact,
                 "Keep a line break at the end of the input (it reads as one more row)");

    std::string a, b, by;
    const auto oneFile = [&](const char* name, const char* description) {
        CLI::App* sub = app.add_subcommand(name, description);
        sub->add_option("FILE", a, "A text matrix file, or - for standard input")->required();
        return sub;
    };
    const auto twoFiles = [&](const char* name, const char* description) {
        CLI::App* sub = app.add_subcommand(name, description);
        sub->add_option("A", a, "The left operand (a file, or -)")->required();
        sub->add_option("B", b, "The right operand (a file, or -)")->required();
        return sub;
    };
    CLI::App* detCommand = oneFile("det", "The determinant");
    CLI::App* inverseCommand = oneFile("inverse", "The inverse of a square matrix");
    CLI::App* transposeCommand = oneFile("transpose", "The transpose");
    CLI::App* multiplyCommand = twoFiles("multiply", "The matrix product A B");
    CLI::App* addCommand = twoFiles("add", "The element-wise sum A + B");
    CLI::App* subtractCommand = twoFiles("subtract", "The element-wise difference A - B");
    CLI::App* scaleCommand = oneFile("scale", "Every element multiplied by X");
    scaleCommand->add_option("--by", by, "The factor X")->required();
    CLI::App* statsCommand = oneFile(
        "stats", "Sum, mean and population standard deviation of every row and every column");
    CLI::App* showCommand = oneFile("show", "The matrix as loaded, after a line with its shape");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::string message = e.what();
        const std::vector<std::string> rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty())
            message = "unknown subcommand " + displayName(rest.front());
        std::fprintf(stderr, "velkar: %s (see velkar --help)\n", message.c_str());
        return kBadInput;
    }

    const CLI::App* chosen = app.get_subcommands().front();
    try {
        if (chosen == detCommand) return det(a, options);
        if (chosen == inverseCommand) return inverse(a, options);
        if (chosen == transposeCommand) return transpose(a, options);
        if (chosen == multiplyCommand) return multiply(a, b, options);
        if (chosen == addCommand) return add(a, b, options);
        if (chosen == subtractCommand) return subtract(a, b, options);
        if (chosen == scaleCommand) return scale(a, by, options);
        if (chosen == statsCommand) return stats(a, options);
        if (chosen == showCommand) return show(a, options);
    } catch (const std::bad_alloc&) {
        fail(kNoResult, chosen->get_name() + ": not enough memory");
    }
    return kBadInput;
}

}  // namespace

int main(int argc, char** argv) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (std::signal(signal, removeTemporaryAndStop) == SIG_IGN) std::signal(signal, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        return failure.code;
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "velkar: not enough memory\n");
        return kNoResult;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velkar: %s\n", e.what());
        return kNoResult;
    }
}
