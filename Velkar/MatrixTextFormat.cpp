// Text as people write it: reading with a format, the loader's report, writing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Velkar/Matrix.h"
#include "Velkar/text/format_reader.h"
#include "Velkar/text/reader.h"
#include "Velkar/text/writer.h"

namespace velkar {

namespace {

// The separator toText writes for a format, or 0 when the format's delimiter is not supported.
char separatorOf(const Matrix::TextFormat& format) {
    if (!text::isSupportedDelimiter(format.delimiter)) return 0;
    return format.delimiter == 0 ? ' ' : format.delimiter;
}

}  // namespace

// A grid from the format reader is rectangular, has at least one row and one value in each, and
// counts that fit an int32_t.
MatrixPtr Matrix::readText(const std::string& path, const TextFormat& format, TextError* error) {
    TextError local;
    std::optional<Grid> grid = text::readFormattedFile(path, format, error ? *error : local);
    if (!grid) return nullptr;
    const auto rows = static_cast<int32_t>(grid->size());
    const auto columns = static_cast<int32_t>(grid->front().size());
    return adopt(std::move(*grid), rows, columns);
}

MatrixPtr Matrix::readTextFromString(std::string_view text, const TextFormat& format,
                                     TextError* error) {
    TextError local;
    std::optional<Grid> grid = text::readFormattedText(text, format, error ? *error : local);
    if (!grid) return nullptr;
    const auto rows = static_cast<int32_t>(grid->size());
    const auto columns = static_cast<int32_t>(grid->front().size());
    return adopt(std::move(*grid), rows, columns);
}

// The same steps as initWithContentsFromFile(path): the loader's grid, then the counts of its
// first row and of its rows, so both give the same matrix.
MatrixPtr Matrix::initWithContentsFromFile(const std::string& path, LoadReport& report) {
    report = LoadReport{};
    std::optional<Grid> grid = text::loadMatrixFile(path, text::kMaxTextCount, &report.error);
    if (!grid) return nullptr;
    report.raggedRows = text::raggedRows(*grid);
    const auto rows = static_cast<int32_t>(grid->size());
    const auto columns = static_cast<int32_t>(grid->front().size());
    return adopt(std::move(*grid), rows, columns);
}

MatrixPtr Matrix::initWithContentsFromString(std::string_view text, LoadReport& report) {
    report = LoadReport{};
    std::optional<Grid> grid = text::parseMatrixText(text, text::kMaxTextCount, &report.error);
    if (!grid) return nullptr;
    report.raggedRows = text::raggedRows(*grid);
    const auto rows = static_cast<int32_t>(grid->size());
    const auto columns = static_cast<int32_t>(grid->front().size());
    return adopt(std::move(*grid), rows, columns);
}

std::string Matrix::toText(const TextFormat& format) const {
    const char separator = separatorOf(format);
    if (separator == 0) return {};
    return text::formatGrid(grid_.get(), rows_, columns_, separator);
}

bool Matrix::writeText(const std::string& path, const TextFormat& format, TextError* error) const {
    TextError local;
    TextError& out = error ? *error : local;
    out = TextError{};
    if (separatorOf(format) == 0) {
        out.kind = TextError::Kind::badFormat;
        out.message = "the delimiter is not ',', ';', tab or none";
        return false;
    }
    return text::writeFileAtomically(path, toText(format), out);
}

MatrixPtr Matrix::readText(const std::string& path) {
    return readText(path, TextFormat{});
}

MatrixPtr Matrix::readTextFromString(std::string_view text) {
    return readTextFromString(text, TextFormat{});
}

std::string Matrix::toText() const {
    return toText(TextFormat{});
}

bool Matrix::writeText(const std::string& path) const {
    return writeText(path, TextFormat{});
}

}  // namespace velkar
