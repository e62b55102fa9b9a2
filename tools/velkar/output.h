// Writing results to standard output, with write errors detected (exit code kCannotWrite).
#pragma once

#include <Velkar/Velkar.h>

#include <string>
#include <string_view>

namespace velkar::tool {

// --format: how a matrix is written. text: values separated by one space; csv: by a comma; tsv:
// by a tab. Every value is the shortest text that reads back as the same double.
enum class OutputFormat { text, csv, tsv };

// The delimiter of format, as Matrix::TextFormat takes it.
char delimiterOf(OutputFormat format);

// Standard output, buffered; a failed write (a full disk, a closed descriptor) fails the command
// with kCannotWrite. finish() must be called once everything is written.
class Output {
public:
    void text(std::string_view s);
    void finish();

private:
    void flush();

    std::string buffer_;
};

// Writes m as text in format: rows() lines of columns() values (0 where the grid lacks one).
void writeMatrix(Output& out, const Matrix& m, OutputFormat format);

// Where writeResult writes: a file, replaced whole by Matrix::writeText (-o FILE), or standard
// output when path is empty or "-" (the default).
void setResultFile(const std::string& path);

// Whether results go to a file set by setResultFile.
bool writesResultFile();

// Writes m to the result file (failing with kCannotWrite and the system's reason when it cannot
// be replaced), or to standard output, then finishes the output.
void writeResult(const Matrix& m, OutputFormat format);

}  // namespace velkar::tool
