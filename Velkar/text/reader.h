// The text matrix reader: from memory and from a file. Not installed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velkar/Matrix.h"
#include "Velkar/detail/handoff.h"

namespace velkar::text {

// The largest row count, and the largest token count of the first line, that a matrix can hold.
inline constexpr std::size_t kMaxTextCount = std::numeric_limits<int32_t>::max();

// Texts of fewer bytes per thread than this are parsed on one (the pool's table,
// detail/handoff.h).
inline constexpr double kBytesPerThread = detail::kTextReadHandOff.units();

// The bytes of text per chunk of a text parsed on several threads (a chunk runs on to the first
// U+000A from there), unless a test asks for others: a quarter of one thread's share, so that a
// thread that comes late delays little, from kLeastChunkBytes to kChunkBytes.
inline constexpr std::size_t kChunkBytes = std::size_t{1} << 18;
inline constexpr std::size_t kLeastChunkBytes = std::size_t{1} << 14;

// How the readers share a text among threads: the bytes one more thread must get, and the bytes
// per chunk (0: by the text's size, as above). The library's calls take these defaults; tests pass
// small ones, so that small texts go to several threads and meet chunk edges everywhere.
struct Chunking {
    double bytesPerThread = kBytesPerThread;
    std::size_t chunkBytes = 0;

    // The bytes per chunk of a text of `bytes` bytes shared among `threads` threads (at least 1).
    constexpr std::size_t chunkFor(std::size_t bytes, std::size_t threads) const noexcept {
        if (chunkBytes > 0) return chunkBytes;
        const std::size_t quarter = bytes / (4 * (threads > 0 ? threads : 1));
        return quarter < kLeastChunkBytes ? kLeastChunkBytes
               : quarter > kChunkBytes    ? kChunkBytes
                                          : quarter;
    }
};

// Cuts UTF-8 text into rows and tokens and converts every token with parseLeadingNumber. Lines
// end at each of U+000A, U+000B, U+000C, U+000D, U+0085, U+2028 and U+2029; tokens at each of
// U+0009, U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F and U+3000; every separator stands
// on its own, so adjacent separators enclose an empty token, which reads as 0.0. A UTF-8 byte-order
// mark at the very start is dropped. Returns nullopt when the text is not valid UTF-8, or when the
// line count or the first line's token count exceeds countLimit.
//
// A text large enough for the thread count (detail/threads.h) is cut into chunks, each but the
// first starting just after a U+000A byte, parsed on several threads: their line breaks counted,
// the grid made with all its rows, then each chunk's rows filled in place by one thread. The
// grid, and the texts refused, are those of one pass. chunking says when and how a text is cut.
//
// When error is given, a failure also fills it: kind notUtf8 with the line (each line break counts,
// as for the rows), the column (in characters, from 1, after the byte-order mark), the byte offset
// (from 0, the mark counted) and the broken bytes as text ("\xC3\x28"); or kind tooLarge with the
// line at which a count passed the limit. A text refused in chunks is read again in one pass to
// find its first fault. The grid is the same whether or not error is given.
std::optional<Grid> parseMatrixText(std::string_view text, std::size_t countLimit = kMaxTextCount,
                                    Matrix::TextError* error = nullptr,
                                    const Chunking& chunking = {});

// Reads the file at path to its end (regular files, pipes and devices alike) and parses it as
// parseMatrixText does. Returns nullopt when path is empty or holds a NUL character, when the file
// cannot be opened or read (missing, a directory, no permission), and in parseMatrixText's cases.
// A regular file large enough to share among threads is read whole and parsed in chunks: memory
// use is the file plus the grid. Anything else is read in blocks and parsed as it arrives: memory
// use is the grid plus a block, unless a token has no ASCII separator before the next block.
//
// When error is given, a failure also fills it as parseMatrixText does (offsets count the file's
// bytes), or with kind cannotOpen (an empty path, a NUL in it, a file that cannot be opened, a
// directory) or cannotRead (a read that failed), the message then the system's.
std::optional<Grid> loadMatrixFile(const std::string& path, std::size_t countLimit = kMaxTextCount,
                                   Matrix::TextError* error = nullptr,
                                   const Chunking& chunking = {});

// One chunk of a text parsed on several threads: bytes [begin, end), and what its parser found
// (the loader's: its rows, and the index of its first row in the grid).
struct Chunk {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t rows = 0;
    std::size_t firstRow = 0;
};

// Cuts text into chunks of about chunkBytes, each but the first starting just after a U+000A
// byte, which never lies inside a multi-byte sequence: every chunk but the last ends with that
// line break, so no line, token or sequence continues from one chunk into the next.
std::vector<Chunk> cutChunks(std::string_view text, std::size_t chunkBytes);

// The rows of a loaded grid whose length differs from the first row's: line r + 1 for row r.
std::vector<Matrix::LoadReport::RaggedRow> raggedRows(const Grid& grid);

// The system's message for an errno value.
std::string systemMessage(int errorNumber);

// Makes *error (when given) say kind and message, its other fields cleared.
void fillError(Matrix::TextError* error, Matrix::TextError::Kind kind, std::string message);

// What the file readers and the writer share: the descriptor closed on every way out (fd set to -1
// keeps it open), a malloc'd buffer freed, and the size of the blocks a file is read in.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};
struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};
inline constexpr std::size_t kReadBlockSize = std::size_t{1} << 17;

// Opens the file at path for reading (close-on-exec, retried when a signal interrupts it) and
// returns its descriptor, or -1 when path is empty, holds a NUL character or cannot be opened;
// *error, when given, then says which (kind cannotOpen, the system's message for the last).
int openTextFile(const std::string& path, Matrix::TextError* error);

// The whole of the regular file fd, of `expected` bytes when it was looked at: read in blocks of
// 4 MiB on up to `threads` threads (copying from the page cache, and faulting the buffer in,
// goes several times faster so), then on to its end on the calling thread in case it grew. A
// file that turns out shorter is read again from its start. size receives the bytes read, or
// stays empty when a read fails, and errorNumber then the errno of a failed read.
std::unique_ptr<char, FreeDeleter> readWhole(int fd, std::size_t expected, std::size_t threads,
                                             std::optional<std::size_t>& size, int& errorNumber);

// A file that readWholeIfShared read whole: its bytes, or why there are none.
struct WholeFile {
    enum class Outcome {
        notShared,  // not a regular file, empty, or too small to share: read it as a stream
        read,       // read whole: data holds size bytes
        failed,     // a read failed; the error says why
    };
    Outcome outcome = Outcome::notShared;
    std::unique_ptr<char, FreeDeleter> data;
    std::size_t size = 0;
};

// The file fd, of which status was taken, read whole (readWhole, one more byte than its size, to
// see it end) when it is a regular file large enough to share among threads by chunking's
// bytesPerThread; when a read fails, *error (when given) says so with kind cannotRead and the
// system's message.
WholeFile readWholeIfShared(int fd, const struct stat& status, const Chunking& chunking,
                            Matrix::TextError* error);

// Bytes as printable text: "\xC3\x28".
std::string escapedBytes(const char* first, const char* last);

}  // namespace velkar::text
