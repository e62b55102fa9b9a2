// Parses the input as a text matrix and compares the grid, bit for bit, with the plain loader's;
// both must agree on which inputs are not valid UTF-8. Each loaded row, formatted as print writes
// it, must read back as the same values.
#include <cstdint>
#include <string>

#include "Velkar/text/number.h"
#include "Velkar/text/printer.h"
#include "Velkar/text/reader.h"
#include "fuzz_util.h"
#include "oracle/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace velkar;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto got = text::parseMatrixText(text);
    const auto expected = oracle::parseMatrixText(text);
    if (got.has_value() != expected.has_value()) fuzz::fail("validity differs from the oracle");
    if (!got) return 0;
    fuzz::expectSameGrid(*got, *expected, "grid differs from the oracle");
    std::string message;
    for (const Row& row : *got) {
        message.clear();
        text::appendRowMessage(message, row, static_cast<int32_t>(row.size()));
        message.pop_back();  // the line feed would add a row
        const auto back = text::parseMatrixText(message);
        Row withTrailingToken = row;  // every element's text is followed by a space
        withTrailingToken.push_back(0.0);
        if (!back) fuzz::fail("printed row is not valid text");
        fuzz::expectSameGrid(*back, Grid{withTrailingToken}, "printed row reads back differently");
    }
    return 0;
}
