// The format reader: text as people write it (blank or delimiter separated, comments, headers),
// strict about every value, with the place of the first fault. Not installed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Velkar/Matrix.h"
#include "Velkar/text/reader.h"

namespace velkar::text {

using TextFormat = Matrix::TextFormat;
using TextError = Matrix::TextError;

// Whether readFormattedText takes the format's delimiter: 0, ',', ';' or '\t'.
bool isSupportedDelimiter(char delimiter) noexcept;

// Reads a rectangular grid from UTF-8 text. A UTF-8 byte-order mark at the very start is
// dropped. Lines end at LF, CR LF (one break), CR, VT, FF, U+0085, U+2028 and U+2029. The first
// format.skipRows lines are skipped whatever they hold; after them a line holding only blanks, or
// whose first non-blank character is '#', is skipped. Blanks are the loader's token separators
// (tab, space, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000), tab excepted when it is the
// delimiter. Without a delimiter, runs of blanks separate the values; with one, every delimiter
// separates and blanks around a value are ignored. A value is a token that parseLeadingNumber
// reads whole; a leading U+2212 MINUS SIGN stands for '-'. Every data row must have the first
// data row's count.
//
// On a fault returns nullopt and fills error: the first fault in text order, with its line and
// column (from 1, column in characters after the byte-order mark), byte offset (from 0, the mark
// counted), field index and text. Row and column counts beyond countLimit are kind tooLarge; no
// data rows kind empty. Throws std::bad_alloc only.
std::optional<Grid> readFormattedText(std::string_view text, const TextFormat& format,
                                      TextError& error, std::size_t countLimit = kMaxTextCount);

// Reads the file at path to its end in blocks (pipes and devices alike) and parses it as
// readFormattedText does; the offsets count the file's bytes. Kind cannotOpen when path is empty,
// holds a NUL, names a directory or cannot be opened (the system's message), cannotRead when a
// read fails. Memory beyond the grid is one block of 128 KiB, more only for a stretch of text
// longer than that without an ASCII line break.
std::optional<Grid> readFormattedFile(const std::string& path, const TextFormat& format,
                                      TextError& error, std::size_t countLimit = kMaxTextCount);

}  // namespace velkar::text
