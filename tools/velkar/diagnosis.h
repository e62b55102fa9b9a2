// The tool's messages and exit codes: what ends a command, and how a failed read is explained.
#pragma once

#include <Velkar/Velkar.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velkar::tool {

// Exit codes. 0: the result was written. 1: there is no result (shapes that do not fit, a
// singular matrix, an index outside the matrix, a result that would be infinite or NaN, not
// enough memory). 2: a usage error or an input that cannot be read. 3: the result could not be
// written (a full disk, a closed pipe).
constexpr int kDone = 0;
constexpr int kNoResult = 1;
constexpr int kBadInput = 2;
constexpr int kCannotWrite = 3;

// The message (one line, or several for help) that ends a command, and its exit code.
struct Failure {
    int code;
    std::string message;
};

// Throws Failure{code, message}.
[[noreturn]] void fail(int code, std::string message);

// A file name as messages show it: standard input is "<stdin>", and what safeText replaces
// becomes '?', so that every message stays on one line and shows what it says.
std::string displayName(std::string_view path);

// Text of errno value error, as the system says it.
std::string systemText(int error);

// The text that Matrix::toText writes for value, which reads back as the same double: 1, 0.5,
// -0, 1e+20, inf, nan, -nan.
std::string numberText(double value);

// "2×3".
std::string shapeText(const Matrix& m);

// Where a read's text came from, and how it was read, for the hints.
struct ReadContext {
    std::string name;       // the name as given on the command line ("-" for standard input)
    std::string_view text;  // the whole input when it was read into memory (--exact), else empty
    int32_t skipRows = 0;
    Matrix::TextFormat format;
};

// The message for a read that gave no matrix: "FILE:LINE:COLUMN: what 'token'" where the fault
// has a place, "cannot read FILE: reason" for a file that cannot be opened or read. A fault gets
// a hint, from the fault's line (error.lineText), where that tells its likely cause, and only
// then: values separated by another delimiter, a thousands separator, a decimal comma, a number
// in quotes that quotes cannot be read in, a '#' after values, a header (only on a line before
// every line of data and holding no number: "use --skip-rows N"), a text column (a line that
// also holds numbers: "use --columns LIST" naming them), pandas' index column, missing values.
// Every hint, followed, reads the data it names and drops none.
std::string describeReadError(const Matrix::TextError& error, const ReadContext& context);

}  // namespace velkar::tool
