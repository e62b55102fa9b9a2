// Reading a command's matrices: a FILE, or "-" for standard input.
#pragma once

#include <Velkar/Velkar.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkar::tool {

struct InputOptions {
    // The delimiter given by --delimiter (0 for runs of blanks); when absent, a name ending in
    // .csv reads with ',', .tsv with a tab, anything else with runs of blanks. With a delimiter,
    // fields may be quoted ("1.5"), as spreadsheets and pandas write them.
    std::optional<char> delimiter;
    // --skip-rows: lines skipped at the start of every input (one count), or of each input in
    // the order the operands name them (a list, N1,N2,...).
    std::vector<int32_t> skipRows;
    // --thousands: the separator of thousands in values (',' or '_'), 0 for none.
    char thousands = 0;
    // --columns LIST: the columns read, by index from 0, in the order given; empty for all.
    std::vector<int32_t> columns;
    // --missing VALUE: what an empty field, NA, N/A, NaN and nan read as; absent, they are errors.
    std::optional<double> missing;
    // --exact: read with Matrix::initWithContentsFromFile's rules, ragged rows as warnings.
    bool exact = false;
};

// The format the input-th input (from 0) called name is read with: options.delimiter, else the
// one of its extension; its own skip count; quotes with a delimiter; thousands, columns, missing.
Matrix::TextFormat formatFor(const std::string& name, const InputOptions& options,
                             std::size_t input = 0);

// The matrix in name, the input-th input of the command (from 0): a file, or standard input for
// "-" (read by Matrix::readText through /dev/stdin as it arrives, so a stream that goes wrong
// is refused at once; it can be read once only). With options.exact the loader's rules apply
// (it too reads a stream as it arrives, and stops at its first byte that is not UTF-8) and each
// ragged row is a warning
// "FILE:LINE: N values, the first line has M" on standard error. Fails with kBadInput and the
// diagnosis of the fault when there is no matrix, with kNoResult when memory runs out. No
// temporary file is made.
MatrixPtr loadMatrix(const std::string& name, const InputOptions& options, std::size_t input = 0);

}  // namespace velkar::tool
