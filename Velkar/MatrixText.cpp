// Loading a matrix from a text file, and printing a matrix one row per standard-error entry.
#include <errno.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "Velkar/Matrix.h"
#include "Velkar/detail/grid.h"
#include "Velkar/text/printer.h"
#include "Velkar/text/reader.h"

namespace velkar {

MatrixPtr Matrix::initWithContentsFromFile(const std::string& path) {
    std::optional<Grid> grid = text::loadMatrixFile(path);
    if (!grid) return nullptr;
    // The text always yields at least one row, and parsing refused counts beyond int32_t.
    const auto rows = static_cast<int32_t>(grid->size());
    const auto columns = static_cast<int32_t>(grid->front().size());
    return adopt(std::move(*grid), rows, columns);
}

void Matrix::print() const {
    std::string entry;
    for (int32_t r = 0; r < rows_; ++r) {
        entry.clear();
        text::appendEntryPrefix(entry);
        text::appendRowMessage(entry, detail::limitedRow(grid_.get(), r, columns_), columns_);
        // One write per entry, so that entries of concurrent writers do not interleave; a short
        // write (a signal, a full pipe) goes on with the rest.
        const char* data = entry.data();
        std::size_t left = entry.size();
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
}

}  // namespace velkar
