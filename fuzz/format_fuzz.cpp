// Reads the input with a format and compares the outcome with the plain format reader's: the same
// grid, bit for bit, or the same fault at the same place. The first byte picks the delimiter and
// the header lines (below 20), and with its higher values quotes, a thousands separator, missing
// values and chosen columns; the rest is the text. A matrix read, written with the same delimiter,
// must read back as the same values, and the loader's report must place a fault where the plain
// loader does.
#include <cmath>
#include <cstdint>
#include <string>

#include "Velkar/Matrix.h"
#include "Velkar/text/format_reader.h"
#include "Velkar/text/reader.h"
#include "Velkar/text/writer.h"
#include "fuzz_util.h"
#include "oracle/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace velkar;
    if (size == 0) return 0;
    static const char kDelimiters[] = {0, ',', ';', '\t', '|'};
    Matrix::TextFormat format;
    format.delimiter = kDelimiters[data[0] % std::size(kDelimiters)];
    format.skipRows = static_cast<int32_t>(data[0] / std::size(kDelimiters) % 4) - 1;
    const unsigned features = data[0] / 20u;
    if ((features & 1) != 0 && format.delimiter != 0) format.quote = '"';
    if ((features & 2) != 0) format.thousands = format.delimiter == ',' ? ',' : '_';
    if ((features & 4) != 0) format.missing = -1.0;
    if ((features & 8) != 0) format.columns = {1, 0, 1};
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    Matrix::TextError error;
    const auto got = text::readFormattedText(text, format, error);
    const oracle::FormatResult expected = oracle::readFormattedText(text, format);
    if (got.has_value() != expected.grid.has_value())
        fuzz::fail("validity differs from the oracle");
    if (got) {
        fuzz::expectSameGrid(*got, *expected.grid, "grid differs from the oracle");
        const auto rows = static_cast<int32_t>(got->size());
        const auto columns = static_cast<int32_t>(got->front().size());
        const MatrixPtr m = Matrix::initWithArray(*got, rows, columns);
        const Matrix::TextFormat noHeader{format.delimiter, 0};
        const auto back = text::readFormattedText(m->toText(format), noHeader, error);
        if (!back) fuzz::fail("written text does not read back");
        fuzz::expectSameGrid(*back, *got, "written text reads back differently");
        for (std::size_t r = 0; r < got->size(); ++r)
            for (std::size_t c = 0; c < got->front().size(); ++c)
                // Every NaN is written as nan, so only a number keeps its sign.
                if (!std::isnan((*got)[r][c]) &&
                    std::signbit((*back)[r][c]) != std::signbit((*got)[r][c]))
                    fuzz::fail("written text loses a sign");
    } else {
        const Matrix::TextError& e = expected.error;
        if (error.kind != e.kind || error.line != e.line || error.column != e.column ||
            error.offset != e.offset || error.field != e.field || error.text != e.text ||
            error.expected != e.expected || error.found != e.found ||
            error.dataRows != e.dataRows || error.lineText != e.lineText)
            fuzz::fail("fault differs from the oracle");
    }

    Matrix::TextError loaderError;
    const auto loaded = text::parseMatrixText(text, text::kMaxTextCount, &loaderError);
    const Matrix::TextError loaderExpected = oracle::loaderFailure(text);
    if (loaded.has_value() != (loaderExpected.kind == Matrix::TextError::Kind::none))
        fuzz::fail("loader validity differs from the oracle");
    if (!loaded &&
        (loaderError.kind != loaderExpected.kind || loaderError.line != loaderExpected.line ||
         loaderError.column != loaderExpected.column ||
         loaderError.offset != loaderExpected.offset || loaderError.text != loaderExpected.text))
        fuzz::fail("loader fault differs from the oracle");
    return 0;
}
