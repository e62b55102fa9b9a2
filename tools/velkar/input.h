// Reading a command's matrices: a FILE, or "-" for standard input, read whole into memory.
#pragma once

#include <Velkar/Velkar.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velkar::tool {

struct InputOptions {
    // The delimiter given by --delimiter (0 for runs of blanks); when absent, a name ending in
    // .csv reads with ',', .tsv with a tab, anything else with runs of blanks.
    std::optional<char> delimiter;
    // --skip-rows: lines skipped at the start of every input (headers).
    int32_t skipRows = 0;
    // --exact: read with Matrix::initWithContentsFromFile's rules, ragged rows as warnings.
    bool exact = false;
};

// The format a named input is read with: options.delimiter, else the one of its extension.
Matrix::TextFormat formatFor(const std::string& name, const InputOptions& options);

// The matrix in name: a file (read by Matrix::readText), or standard input for "-" (read into
// memory, then Matrix::readTextFromString; it can be read once only). With options.exact the
// loader's rules apply and each ragged row is a warning "FILE:LINE: N values, the first line has
// M" on standard error. Fails with kBadInput and the diagnosis of the fault when there is no
// matrix, with kNoResult when memory runs out. No temporary file is made.
MatrixPtr loadMatrix(const std::string& name, const InputOptions& options);

}  // namespace velkar::tool
