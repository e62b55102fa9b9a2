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

// The longest field the format reader takes, in bytes from its first character to the character
// that ends it: a longer one is kind tooLarge, so a stream that never ends a field is refused.
inline constexpr std::size_t kMaxFieldBytes = std::size_t{1} << 20;

// Reads a rectangular grid from UTF-8 text by Matrix::readText's rules (Matrix.h), which this
// implements: the format's delimiter, skipRows, quote, thousands, columns and missing, the faults
// in the order the text is read, a field's at its start, each with its line and column (from 1,
// column in characters after the byte-order mark), byte offset (from 0, the mark counted), field
// index, text, the data rows before it and its line's first 256 bytes. Row and column counts
// beyond countLimit are kind tooLarge; no data rows kind empty. A text large enough for the
// thread count (and chunking) is cut into chunks after line feeds, each parsed by one thread (its
// first line's number counted first), and the rows joined in order; when any chunk fails, or the
// chunks' first rows disagree, the text is read again in one pass, so the grid and the error are
// always those of one pass. Throws std::bad_alloc only.
std::optional<Grid> readFormattedText(std::string_view text, const TextFormat& format,
                                      TextError& error, std::size_t countLimit = kMaxTextCount,
                                      const Chunking& chunking = {});

// Reads the file at path as readFormattedText reads text; the offsets count the file's bytes.
// Kind cannotOpen when path is empty, holds a NUL, names a directory or cannot be opened (the
// system's message), cannotRead when a read fails. A regular file large enough for the thread
// count is read whole and parsed as readFormattedText does. Anything else (pipes, devices, small
// files) is parsed as it is read: memory beyond the grid is two read blocks of 128 KiB and the
// field being read, and a fault ends the read at once (but for up to 256 bytes more of its line).
std::optional<Grid> readFormattedFile(const std::string& path, const TextFormat& format,
                                      TextError& error, std::size_t countLimit = kMaxTextCount,
                                      const Chunking& chunking = {});

}  // namespace velkar::text
