/*
 * Sends matrix text either to a chosen file or to standard output. The path set through
 * setResultFile is process-wide state that writeResult reads when called, so it must be set first.
 * Standard output goes through Output, which collects text and writes it in large blocks.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>

#include "diagnosis.h"

namespace velkar::tool {

namespace {

constexpr size_t kFlushSize = size_t{1} << 16;

// Empty means standard output; "-" is stored as empty, so one test covers both.
std::string& resultFile() {
    static std::string path;
    return path;
}

}  // namespace

void setResultFile(const std::string& path) {
    resultFile() = path == "-" ? std::string() : path;
}

bool writesResultFile() {
    return !resultFile().empty();
}

char delimiterOf(OutputFormat format) {
    switch (format) {
        case OutputFormat::csv:
            return ',';
        case OutputFormat::tsv:
            return '\t';
        case OutputFormat::text:
            break;
    }
    return 0;
}

void Output::text(std::string_view s) {
    buffer_.append(s);
    // A threshold, not a cap: a longer string is appended whole first.
    if (buffer_.size() >= kFlushSize) flush();
}

void Output::finish() {
    flush();
}

void Output::flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(kCannotWrite, "cannot write to standard output: " + systemText(errno));
        // write may accept only part: of 70000 bytes, if 65536 go out, the next pass sends the
        // remaining 4464.
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
}

void writeMatrix(Output& out, const Matrix& m, OutputFormat format) {
    Matrix::TextFormat textFormat;
    textFormat.delimiter = delimiterOf(format);
    out.text(m.toText(textFormat));
}

void writeResult(const Matrix& m, OutputFormat format) {
    if (writesResultFile()) {
        Matrix::TextFormat textFormat;
        textFormat.delimiter = delimiterOf(format);
        Matrix::TextError error;
        if (!m.writeText(resultFile(), textFormat, &error))
            fail(kCannotWrite, "cannot write " + displayName(resultFile()) + ": " + error.message);
        return;
    }
    Output out;
    writeMatrix(out, m, format);
    // Output has no flushing destructor, so text still below the threshold would be lost without
    // this.
    out.finish();
}

}  // namespace velkar::tool
