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

// A file name as messages show it: standard input is "<stdin>", and control characters become
// '?' so that every message stays on one line.
std::string displayName(std::string_view path);

// Text of errno value error, as the system says it.
std::string systemText(int error);

// The text that Matrix::toText writes for value, which reads back as the same double: 1, 0.5,
// -0, 1e+20, inf, nan, -nan.
std::string numberText(double value);

// "2×3".
std::string shapeText(const Matrix& m);

// Where a read's text came from, for the hint about headers: the bytes from the start of the
// input up to (at least) the fault, or empty when they are not at hand.
struct ReadContext {
    std::string name;       // the name as given on the command line ("-" for standard input)
    std::string_view text;  // the whole input when it was read into memory (standard input)
    int32_t skipRows = 0;
    char delimiter = 0;  // as Matrix::TextFormat takes it
};

// The message for a read that gave no matrix: "FILE:LINE:COLUMN: what 'token'" where the fault
// has a place, "cannot read FILE: reason" for a file that cannot be opened or read. A value that
// is not a number gets a hint where it looks like a number in quotes, a number with a decimal
// comma, or a word (it starts with none of "0-9+-.") on the first data row: "(a header? use
// --skip-rows N)".
std::string describeReadError(const Matrix::TextError& error, const ReadContext& context);

}  // namespace velkar::tool
